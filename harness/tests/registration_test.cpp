/*
 * Loads fixture plug-ins into an in-process Host and checks what their entry call left behind: the
 * recorded registrations, the runtime actions served meanwhile and the code the entry returned.
 * HostOptions shape the table the plug-in receives, so a test fills them before it builds the
 * Host. A load has two layers of outcome: the outer result is an error when the library cannot be
 * loaded, while a plug-in that was entered and refused gives an ok result holding a non-zero code.
 */
#include "qel/sdk/abi.hpp"
#include "test_support.hpp"

namespace qel::harness::testing {
namespace {

TEST(Registration, RecordsEveryRegistrationInOrderWithCopiedTexts) {
  Host host;
  load_ok(host, kWellBehaved);
  const auto& r = host.registrations();
  ASSERT_EQ(r.size(), 8u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"tool", "echo"},         {"tool", "act"},   {"command", "echo"}, {"shortcut", "f8"},
      {"flag", "fixture-mode"}, {"subscribe", ""}, {"subscribe", ""},   {"prompt_hook", ""}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r[i].kind, expected[i].first) << i;
    EXPECT_EQ(r[i].name, expected[i].second) << i;
    EXPECT_EQ(r[i].plugin, kWellBehaved) << i;
    EXPECT_EQ(r[i].status, 0u) << i;
  }
  // The fixture overwrote its name buffer and freed the definition after each call.
  EXPECT_EQ(r[0].description, "Echoes its arguments.");
  EXPECT_EQ(r[0].parameters, R"({"type":"object"})");
  EXPECT_EQ(r[3].description, "Toggle the fixture");
  EXPECT_EQ(r[5].event_kind, 29u);
  EXPECT_EQ(r[6].event_kind, 2u);
  // The fixture registers the runtime context as its user pointer. The non-null check below
  // matters because two null pointers would compare equal here as well.
  EXPECT_EQ(r[5].user, host.runtime_ctx());
  EXPECT_EQ(r[7].user, host.runtime_ctx());
  EXPECT_NE(host.runtime_ctx(), nullptr);
  EXPECT_TRUE(host.breaches().empty());
}

TEST(Registration, ActionsDuringRegistrationAreServed) {
  HostOptions options;
  // Set before the load, since the fixture asks for this flag from inside its entry call.
  options.flags["fixture-mode"] = "strict";
  Host host(options);
  load_ok(host, kWellBehaved);
  const auto actions = host.actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].action, static_cast<uint32_t>(abi::RuntimeAction::GetCliFlag));
  EXPECT_EQ(actions[0].ctx, host.runtime_ctx());
  EXPECT_EQ(actions[0].reply, R"({"value":"strict"})");
  EXPECT_TRUE(host.breaches().empty());
}

struct EntryCase {
  const char* name;
  uint32_t abi_version;
  uint32_t table_size;
  bool null_table;
  uint32_t expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const EntryCase& c, std::ostream* out) {
  *out << c.name;
}

class EntryChecks : public ::testing::TestWithParam<EntryCase> {};

// The plug-in judges the header itself and its code comes back through the load. Version 3 with
// size 8 gives 1, not 3, so the version is judged before the size. Size 143 gives 3 and 144 gives
// 0, so 144 is the smallest size accepted.
TEST_P(EntryChecks, TableHeaderReachesThePlugin) {
  const EntryCase& c = GetParam();
  HostOptions options;
  options.abi_version = c.abi_version;
  options.table_size = c.table_size;
  Host host(options);
  auto loaded = host.load(kWellBehaved, c.null_table);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, c.expected);
  if (c.expected != 0) {
    EXPECT_TRUE(host.registrations().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Harness, EntryChecks,
                         ::testing::Values(EntryCase{"null_table", 4, 168, true, 2},
                                           EntryCase{"abi_3", 3, 168, false, 1},
                                           EntryCase{"abi_3_small", 3, 8, false, 1},
                                           EntryCase{"size_143", 4, 143, false, 3},
                                           EntryCase{"size_144", 4, 144, false, 0},
                                           EntryCase{"size_170", 4, 170, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Registration, ConfiguredStatusIsAnsweredForTheNthCall) {
  HostOptions options;
  // The number after # counts calls from 1. The fixture's second tool, act, gets 7, and its entry
  // stops there and returns the same 7. The refused call is still recorded, which makes two
  // registrations.
  options.registration_status["register_tool#2"] = 7;
  Host host(options);
  auto loaded = host.load(kWellBehaved);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, 7u);
  const auto& r = host.registrations();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].status, 7u);
  // A refused tool cannot be called.
  EXPECT_FALSE(host.call_tool("act", Value::object()).ok());
  EXPECT_TRUE(host.call_tool("echo", Value::object()).ok());
}

TEST(Registration, NullSlotsAreNullInTheTable) {
  HostOptions options;
  options.null_slots = {"register_command", "subscribe", "register_prompt_hook"};
  Host host(options);
  load_ok(host, kWellBehaved);
  for (const Registration& r : host.registrations()) {
    EXPECT_NE(r.kind, "command");
    EXPECT_NE(r.kind, "subscribe");
    EXPECT_NE(r.kind, "prompt_hook");
  }
}

// Unlike the slots nulled in the test above, this one is needed: the entry returns 1 instead of
// carrying on without it.
TEST(Registration, RequiredSlotMissingIsRefusedByThePlugin) {
  HostOptions options;
  options.null_slots = {"register_tool"};
  Host host(options);
  auto loaded = host.load(kWellBehaved);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, 1u);
}

TEST(Registration, SeveralPluginsShareOneHost) {
  Host host;
  load_ok(host, kWellBehaved);
  load_ok(host, kMisbehaving);
  // Registrations are appended in load order, so the last one belongs to the plug-in loaded last.
  EXPECT_EQ(host.registrations().back().plugin, kMisbehaving);
  EXPECT_TRUE(host.call_tool("echo", Value::object()).ok());
  EXPECT_TRUE(host.call_tool("misbehave", Value::object()).ok());
}

TEST(Registration, LoadFailuresAreErrors) {
  Host host;
  auto missing = host.load("/nonexistent/plugin.so");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("/nonexistent/plugin.so"), std::string::npos);
}

TEST(Registration, NewHostAfterTheFirstEnded) {
  { Host first; }
  // The braces above end the first host before this one is built.
  Host second;
  load_ok(second, kWellBehaved);
}

}  // namespace
}  // namespace qel::harness::testing
