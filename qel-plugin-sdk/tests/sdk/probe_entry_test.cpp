#include "probe_fixture.hpp"

namespace qel::sdk::testing {
namespace {

using ::testing::ElementsAre;

TEST(ProbeEntry, ChecksTheTableBeforeAnythingElse) {
  struct Case {
    uint32_t version;
    uint32_t size;
    uint32_t expected;
  };
  // Success last: a plug-in keeps its table only once it accepted one.
  const Case cases[] = {{3, 100, 1}, {5, 168, 1}, {4, 143, 3}, {4, 144, 0}};
  {
    harness::Host host;
    EXPECT_EQ(*load_fresh(host, kProbePath, /*null_table=*/true), 2u);
    EXPECT_TRUE(host.registrations().empty());
  }
  for (const auto& c : cases) {
    harness::HostOptions options;
    options.abi_version = c.version;
    options.table_size = c.size;
    harness::Host host(options);
    EXPECT_EQ(*load_fresh(host, kProbePath), c.expected) << c.version << "/" << c.size;
    EXPECT_EQ(host.registrations().empty(), c.expected != 0);
    EXPECT_THAT(host.breaches(), ::testing::IsEmpty());
  }
}

TEST(ProbeEntry, RegistersEverythingInOrder) {
  harness::Host host;
  ASSERT_EQ(*load_fresh(host, kProbePath), 0u);
  std::vector<std::string> seen;
  for (const auto& r : host.registrations()) {
    seen.push_back(r.kind + (r.kind == "subscribe" ? std::to_string(r.event_kind) : r.name));
  }
  EXPECT_THAT(seen,
              ElementsAre("subscribe2", "subscribe3", "subscribe8", "subscribe21", "subscribe24",
                          "subscribe28", "subscribe29", "flagprobe-flag", "shortcutf9",
                          "toolprobe_simple", "toolprobe_runtime", "toolprobe_flag",
                          "toolprobe_worker", "commandprobe", "prompt_hook"));
  EXPECT_EQ(host.registrations().back().user, host.runtime_ctx());
}

TEST(ProbeEntry, PassesOnTheHostsRefusals) {
  struct Case {
    const char* key;
    uint32_t status;
    uint32_t expected;
  };
  const Case cases[] = {
      {"register_tool#2", 7, 7},     // a tool: the host's status
      {"subscribe#3", 5, 1},         // a subscription: 1
      {"register_command#1", 4, 0},  // optional, ignored
  };
  for (const auto& c : cases) {
    harness::HostOptions options;
    options.registration_status[c.key] = c.status;
    harness::Host host(options);
    EXPECT_EQ(*load_fresh(host, kProbePath), c.expected) << c.key;
  }
}

TEST(ProbeEntry, MissingToolSlotIsRefused) {
  harness::HostOptions options;
  options.null_slots = {"register_tool", "subscribe",         "register_command",
                        "register_flag", "register_shortcut", "register_prompt_hook"};
  harness::Host host(options);
  EXPECT_EQ(*load_fresh(host, kProbePath), 1u);
}

TEST(ProbeEntry, TwoPluginsInOneProcessShareNoSdkState) {
  harness::Host host;
  ASSERT_EQ(*load_fresh(host, kProbePath), 0u);
  ASSERT_EQ(*load_fresh(host, kProbeTwinPath), 0u);
  EXPECT_EQ(*host.start("probe_simple", "{}"), 1u);
  EXPECT_EQ(*host.start("twin_probe_simple", "{}"), 1u);
  EXPECT_EQ(*host.start("probe_simple", "{}"), 2u);
  // Each poll text goes back through the free_result of the plug-in that made it.
  EXPECT_EQ(host.poll("twin_probe_simple", 1)->status, 1u);
  EXPECT_EQ(host.poll("probe_simple", 1)->status, 1u);
  EXPECT_EQ(host.poll("probe_simple", 2)->status, 1u);
  for (const auto* tool : {"probe_simple", "twin_probe_simple"}) (void)host.release(tool, 1);
  (void)host.release("probe_simple", 2);
  EXPECT_THAT(host.breaches(), ::testing::IsEmpty());
}

// A registration that throws, whatever it throws, answers 70 through the
// contained entry and writes nothing; the process goes on, what was
// registered before the fault stays, and the same entry without the fault
// registers everything.
TEST(ProbeContainedEntry, AFaultInRegistrationAnswers70) {
  const std::vector<std::string> before_fault = {
      "subscribe2",          "subscribe3",  "subscribe8",  "subscribe21",
      "subscribe24",         "subscribe28", "subscribe29", "flagcontained_probe-flag",
      "shortcutcontained_f9"};
  const auto seen = [](const harness::Host& host) {
    std::vector<std::string> names;
    for (const auto& r : host.registrations()) {
      names.push_back(r.kind + (r.kind == "subscribe" ? std::to_string(r.event_kind) : r.name));
    }
    return names;
  };
  // The probe keeps the first table it is handed, so every host stays alive.
  std::vector<std::unique_ptr<harness::Host>> hosts;
  for (const char* kind : {"runtime_error", "bad_alloc", "foreign"}) {
    harness::testing::ScopedEnv fault("QEL_PROBE_REGISTRATION_FAULT", kind);
    harness::Host& host = *hosts.emplace_back(std::make_unique<harness::Host>());
    harness::testing::StderrCapture stderr_capture;
    const Result<uint32_t> answer = load_fresh(host, kProbeContainedPath);
    const std::string written = stderr_capture.text();
    ASSERT_TRUE(answer.ok()) << kind << ": " << answer.error();
    EXPECT_EQ(*answer, 70u) << kind;
    EXPECT_EQ(written, "") << kind;
    EXPECT_EQ(seen(host), before_fault) << kind;
    EXPECT_THAT(host.breaches(), ::testing::IsEmpty()) << kind;
  }

  harness::testing::ScopedEnv no_fault("QEL_PROBE_REGISTRATION_FAULT", std::nullopt);
  harness::Host& host = *hosts.emplace_back(std::make_unique<harness::Host>());
  ASSERT_EQ(*load_fresh(host, kProbeContainedPath), 0u);
  EXPECT_EQ(seen(host).size(), 15u);
  auto call = host.call_tool("contained_probe_simple", json::Value::object());
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->status, 1u);
  EXPECT_THAT(host.breaches(), ::testing::IsEmpty());
}

// The provider entry check through a real export: a table of exactly the
// size the host announces (the harness allocates no more), so reading past
// it is caught by the sanitizers.
TEST(ProbeProviderEntry, ChecksTheTableAsTheProviderDoes) {
  struct Case {
    uint32_t version;
    uint32_t size;
    uint32_t expected;
  };
  const Case cases[] = {{3, 8, 1},   {4, 119, 3}, {4, 121, 3}, {4, 150, 3},
                        {4, 120, 0}, {4, 128, 0}, {4, 136, 0}, {4, 170, 0}};
  {
    harness::Host host;
    EXPECT_EQ(*load_fresh(host, kProbeProviderPath, /*null_table=*/true), 2u);
  }
  for (const auto& c : cases) {
    harness::HostOptions options;
    options.abi_version = c.version;
    options.table_size = c.size;
    harness::Host host(options);
    EXPECT_EQ(*load_fresh(host, kProbeProviderPath), c.expected) << c.version << "/" << c.size;
    EXPECT_EQ(host.registrations().empty(), c.expected != 0) << c.size;
    EXPECT_THAT(host.breaches(), ::testing::IsEmpty());
  }
}

TEST(ProbeProviderEntry, SlotsBeyondTheHostsSizeReadAsAbsent) {
  // register_prompt_hook sits at offset 128: a 128-byte table ends before it.
  for (const auto& [size, hook] : {std::pair{128u, false}, {136u, true}, {170u, true}}) {
    harness::HostOptions options;
    options.table_size = size;
    harness::Host host(options);
    ASSERT_EQ(*load_fresh(host, kProbeProviderPath), 0u) << size;
    bool registered_hook = false;
    for (const auto& r : host.registrations()) registered_hook |= r.kind == "prompt_hook";
    EXPECT_EQ(registered_hook, hook) << size;
    EXPECT_TRUE(host.call_tool("provider_probe_simple", json::Value::object()).ok());
  }
}

}  // namespace
}  // namespace qel::sdk::testing
