// Registration through the real entry: table checks, the hook before the
// tools, refusals, and the three definitions.
#include <set>

#include "orchestrator_fixture.hpp"

namespace qel::orchestrator::testing {
namespace {

// Reduces each registration to its kind, plus a colon and the name when there is one, in the
// host's order. A tool named plan becomes "tool:plan"; the hook has no name and stays
// "prompt_hook".
std::vector<std::string> registered(const harness::Host& host) {
  std::vector<std::string> names;
  for (const auto& entry : host.registrations()) {
    names.push_back(entry.kind + (entry.name.empty() ? "" : ":" + entry.name));
  }
  return names;
}

using OrchestratorRegistration = harness::testing::PluginTest;

TEST_F(OrchestratorRegistration, EntryResultsAndWhatGetsRegistered) {
  struct Case {
    const char* what;
    harness::HostOptions options;
    bool null_table;
    uint32_t expected;
    std::vector<std::string> registered;
  };
  // Each row starts from default options and changes one thing, so a different result can be
  // traced to that change.
  auto with = [](auto change) {
    harness::HostOptions options;
    change(options);
    return options;
  };
  const std::vector<std::string> all = {"prompt_hook", "tool:subagent", "tool:plan",
                                        "tool:dispatch"};
  // The two table sizes sit on either side of the limit: 143 bytes is refused with 3 before
  // anything registers, 144 is accepted.
  const Case cases[] = {
      {"null table", {}, true, 2, {}},
      {"version 3", with([](auto& o) { o.abi_version = 3; }), false, 1, {}},
      {"143 bytes", with([](auto& o) { o.table_size = 143; }), false, 3, {}},
      {"144 bytes", with([](auto& o) { o.table_size = 144; }), false, 0, all},
      {"no register_tool",
       with([](auto& o) { o.null_slots = {"register_tool"}; }),
       false,
       1,
       {"prompt_hook"}},
      {"no hook slot",
       with([](auto& o) { o.null_slots = {"register_prompt_hook"}; }),
       false,
       0,
       {"tool:subagent", "tool:plan", "tool:dispatch"}},
      {"hook refused", with([](auto& o) {
         // A refused hook is not fatal: the entry still returns 0 and goes on to all three tools.
         o.registration_status = {{"register_prompt_hook", 5}};
       }),
       false, 0, all},
      {"plan refused",
       with([](auto& o) {
         // The suffix #2 picks the second register_tool call, which is plan. The host lists the
         // refused attempt too, so plan appears, while dispatch is missing because the entry stops
         // there.
         o.registration_status = {{"register_tool#2", 7}};
       }),
       false,
       1,
       {"prompt_hook", "tool:subagent", "tool:plan"}},
  };
  for (const Case& c : cases) {
    harness::TableOptions table;
    table.null_table = c.null_table;
    harness::Host& host = make_host(c.options);
    EXPECT_EQ(load_plugin(QEL_ORCHESTRATOR_PATH, table), c.expected) << c.what;
    EXPECT_EQ(registered(host), c.registered) << c.what;
    EXPECT_TRUE(host.actions().empty()) << c.what;
    EXPECT_TRUE(host.breaches().empty()) << c.what;
  }
}

TEST_F(OrchestratorRegistration, HookGetsTheTablesRuntimeContext) {
  ASSERT_EQ(load_plugin(QEL_ORCHESTRATOR_PATH), 0u);
  const auto list = host_->registrations();
  // Stops the test here on an empty list, since list[0] is read next.
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].kind, "prompt_hook");
  EXPECT_EQ(list[0].user, host_->runtime_ctx());
}

}  // namespace
}  // namespace qel::orchestrator::testing
