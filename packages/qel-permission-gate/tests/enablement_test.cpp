// Loading the gate: entry checks, its two flags, the environment switch and
// what it subscribes to.
#include "gate_fixture.hpp"

namespace qel::gate::testing {
namespace {

// Each test builds host options, loads a fresh copy of the gate through load_gate, and judges it
// by the load result, the host's recorded registrations and actions, and the text printed while
// loading. The fixture keeps the environment variable unset, so a gate comes on only through a
// flag or a value the test sets itself. Tests that need the variable put a second ScopedEnv inside
// their own scope before loading, since the switch is decided during the load.
class Enablement : public harness::testing::PluginTest {
 protected:
  Enablement() : env_("QEL_PERMISSION_GATE", std::nullopt) {}
  ScopedEnv env_;
};

TEST_F(Enablement, EntryChecksComeBeforeAnythingElse) {
  struct Case {
    const char* what;
    uint32_t abi_version, table_size;
    uint32_t expected;
  };
  // The first case fails both checks, and its result of 1 rather than 3 shows that the version is
  // looked at before the size. The second has an accepted version and is one byte below the 144
  // accepted further down.
  const Case cases[] = {{"version 3, short", 3, 100, 1}, {"143 bytes", 4, 143, 3}};
  for (const Case& c : cases) {
    harness::HostOptions options;
    options.abi_version = c.abi_version;
    options.table_size = c.table_size;
    // With the flag on, an empty registration list can only come from the refusal, not from a gate
    // that is switched off.
    options.flags["permission-gate"] = true;
    Loaded loaded = load_gate(options);
    EXPECT_EQ(loaded.result, c.expected) << c.what;
    EXPECT_TRUE(loaded.host->registrations().empty()) << c.what;
    EXPECT_TRUE(loaded.host->actions().empty()) << c.what;
  }
  {
    // The null table needs its own host because load_gate has no way to pass the second argument
    // of load.
    harness::Host host;
    PluginCopy copy(QEL_PERMISSION_GATE_PATH);
    auto null_table = host.load(copy.path(), true);
    ASSERT_TRUE(null_table.ok());
    EXPECT_EQ(*null_table, 2u);
  }

  harness::HostOptions exact;
  exact.table_size = 144;
  exact.flags["permission-gate"] = true;
  Loaded loaded = load_gate(exact);
  EXPECT_EQ(loaded.result, 0u);
  EXPECT_TRUE(subscribed_to_tool_calls(*loaded.host));
}

TEST_F(Enablement, FlagsAreAnnouncedThenReadInOrderWithTheTableContext) {
  // No switch is set, so the gate stays off and the exact count of two registrations also proves
  // that nothing was subscribed.
  Loaded loaded = load_gate({});
  EXPECT_EQ(loaded.result, 0u);
  const auto& registrations = loaded.host->registrations();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[0].kind, "flag");
  EXPECT_EQ(registrations[0].name, "bypass");
  EXPECT_EQ(registrations[1].name, "permission-gate");
  // The texts themselves are pinned by tests/golden/list.txt.
  EXPECT_FALSE(registrations[0].description.empty());
  EXPECT_FALSE(registrations[1].description.empty());

  const auto actions = loaded.host->actions();
  ASSERT_EQ(actions.size(), 2u);
  // The requests are compared as whole strings, so key order and spacing count. The bypass flag
  // must be asked for first.
  EXPECT_EQ(actions[0].action, kGetCliFlag);
  EXPECT_EQ(actions[0].request, R"({"name":"bypass"})");
  EXPECT_EQ(actions[1].request, R"({"name":"permission-gate"})");
  for (const auto& action : actions) EXPECT_EQ(action.ctx, loaded.host->runtime_ctx());
  EXPECT_TRUE(loaded.host->breaches().empty());
}

TEST_F(Enablement, WithoutTheFlagSlotTheFlagsAreStillRead) {
  harness::HostOptions options;
  // A missing register_flag entry only skips the announcement; the load still succeeds and the
  // gate still comes on.
  options.null_slots = {"register_flag"};
  options.flags["permission-gate"] = "yes";
  Loaded loaded = load_gate(options);
  EXPECT_EQ(loaded.result, 0u);
  const auto flags = actions_of(*loaded.host, kGetCliFlag);
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0].request, R"({"name":"bypass"})");
  EXPECT_EQ(flags[1].request, R"({"name":"permission-gate"})");
  EXPECT_TRUE(subscribed_to_tool_calls(*loaded.host));
}

TEST_F(Enablement, FlagValuesReadAsOnOrOff) {
  struct Case {
    json::Value value;
    bool on;
  };
  // A string is off only when empty or equal to "false" in any letter case. Nothing is trimmed, so
  // "False " with its trailing space is on, and so is "0". Values that are neither boolean nor
  // string are off, which is why the number 1 does not enable the gate.
  const Case cases[] = {
      {true, true},     {false, false},
      {"FALSE", false}, {"", false},
      {"false", false}, {"0", true},
      {"no", true},     {"False ", true},
      {" false", true}, {"off", true},
      {1, false},       {nullptr, false},
      {{true}, false},  {json::Value::object(), false},
  };
  for (const Case& c : cases) {
    harness::HostOptions options;
    options.flags["permission-gate"] = c.value;
    Loaded loaded = load_gate(options);
    EXPECT_EQ(loaded.result, 0u);
    EXPECT_EQ(subscribed_to_tool_calls(*loaded.host), c.on) << c.value.dump();
    EXPECT_TRUE(loaded.host->breaches().empty()) << c.value.dump();
  }
}

TEST_F(Enablement, AFailedOrUnreadableFlagReplyIsOffAndStillFreed) {
  struct Case {
    const char* what;
    harness::ActionReply reply;
  };
  // The first case carries a body that would mean on, so it proves that a non-zero status
  // outweighs the value. The others have status 0 except for the missing reply, and fail at
  // successive stages of reading the text.
  const Case cases[] = {
      {"status 3 with a value", {3, R"({"value":true})", false}},
      {"status 5, no reply", {5, "", true}},
      {"not JSON", {0, "{value:true", false}},
      {"not an object", {0, "[true]", false}},
      {"no value key", {0, R"({"flag":true})", false}},
      {"blank", {0, "   ", false}},
  };
  for (const Case& c : cases) {
    harness::HostOptions options;
    options.action_override = [&c](uint32_t action, const std::string& request,
                                   void*) -> std::optional<harness::ActionReply> {
      // Only the permission-gate request gets the bad reply; returning nullopt for the rest leaves
      // the bypass request out of the experiment.
      if (action == kGetCliFlag && request.find("permission-gate") != std::string::npos)
        return c.reply;
      return std::nullopt;
    };
    Loaded loaded = load_gate(options);
    EXPECT_EQ(loaded.result, 0u) << c.what;
    EXPECT_FALSE(subscribed_to_tool_calls(*loaded.host)) << c.what;
    EXPECT_TRUE(loaded.host->breaches().empty()) << c.what;
  }
}

TEST_F(Enablement, TheEnvironmentVariableIsTrimmedAndReadAsOnOrOff) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Unlike the flag, the variable is trimmed first, including Unicode space such as U+3000, and
  // then "0" counts as off next to "false" and the empty text. The match is exact, so "00" is on.
  // A lone 0xFF byte is not valid UTF-8 and reads as off.
  const Case cases[] = {
      {" 1 ", true},   {"true", true},   {"no", true},
      {"off", true},   {"00", true},     {"0", false},
      {" 0\t", false}, {"FaLsE", false}, {"\u3000false\n", false},
      {"", false},     {"   ", false},   {std::nullopt, false},
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env("QEL_PERMISSION_GATE", c.value);
    Loaded loaded = load_gate({});
    EXPECT_EQ(loaded.result, 0u);
    EXPECT_EQ(subscribed_to_tool_calls(*loaded.host), c.on) << c.value.value_or("(unset)");
  }
}

TEST_F(Enablement, BypassWinsOverBothSwitches) {
  ScopedEnv env("QEL_PERMISSION_GATE", "1");
  harness::HostOptions options;
  options.flags["bypass"] = true;
  options.flags["permission-gate"] = true;
  Loaded loaded = load_gate(options);
  EXPECT_EQ(loaded.result, 0u);
  EXPECT_FALSE(subscribed_to_tool_calls(*loaded.host));
  // Both flags are still requested although bypass alone settles the outcome.
  EXPECT_EQ(actions_of(*loaded.host, kGetCliFlag).size(), 2u);
}

TEST_F(Enablement, TheSubscriptionIsKind29WithNoUserValueAndItsStatusIsPassedUp) {
  harness::HostOptions options;
  options.flags["permission-gate"] = true;
  options.flags["bypass"] = false;
  // The host answers the subscription with 7, and the load must return that same number instead of
  // replacing it with a code of its own.
  options.registration_status = {{"subscribe#1", 7}};
  Loaded loaded = load_gate(options);
  EXPECT_EQ(loaded.result, 7u);
  // The subscription has to be the last registration, after the two flags.
  const auto& last = loaded.host->registrations().back();
  EXPECT_EQ(last.kind, "subscribe");
  EXPECT_EQ(last.event_kind, static_cast<uint32_t>(qel::abi::EventKind::ToolCall));
  EXPECT_EQ(last.user, nullptr);
  EXPECT_TRUE(loaded.notices.empty());
}

TEST_F(Enablement, AnEnabledGateWithoutSubscriptionSaysSo) {
  harness::HostOptions options;
  options.flags["permission-gate"] = true;
  options.null_slots = {"subscribe"};
  Loaded loaded = load_gate(options);
  // A missing subscribe entry is reported on standard error but does not fail the load.
  EXPECT_EQ(loaded.result, 0u);
  EXPECT_EQ(loaded.notices,
            "[qel-permission-gate] host offers no event subscription; gate inactive\n");
  loaded.host.reset();

  // The same missing entry stays silent when the gate is off, so the notice appears only where
  // someone asked for gating.
  harness::HostOptions off;
  off.null_slots = {"subscribe"};
  EXPECT_TRUE(load_gate(off).notices.empty());
}

TEST_F(Enablement, WithoutARuntimeTheFlagsAreOffAndGatedCallsAreBlocked) {
  // Either entry missing alone is enough to lose the runtime: even with runtime_action present, no
  // action is sent when free_buffer is absent.
  for (const char* missing : {"runtime_action", "free_buffer"}) {
    harness::HostOptions options;
    options.flags["permission-gate"] = true;
    options.null_slots = {missing};
    Loaded flag_only = load_gate(options);
    EXPECT_EQ(flag_only.result, 0u);
    EXPECT_TRUE(flag_only.host->actions().empty()) << missing;
    EXPECT_FALSE(subscribed_to_tool_calls(*flag_only.host)) << missing;
    flag_only.host.reset();

    ScopedEnv env("QEL_PERMISSION_GATE", "1");
    // The flag is still set here but cannot be read, so the subscription comes from the
    // environment variable alone.
    Loaded by_env = load_gate(options);
    ASSERT_TRUE(subscribed_to_tool_calls(*by_env.host)) << missing;
    // Capturing starts after the load and ends after both events, so the single expected line also
    // proves that the "read" call printed nothing. "edit" is answered with 2 and blocked, "read"
    // with 0.
    StderrCapture capture;
    const auto results =
        by_env.host->send_event(qel::abi::EventKind::ToolCall, "c1", "edit", R"({"path":"a"})");
    const auto passed = by_env.host->send_event(qel::abi::EventKind::ToolCall, "c2", "read", "{}");
    EXPECT_EQ(capture.text(),
              "[qel-permission-gate] permission gate runtime is unavailable; blocking edit by "
              "default\n");
    EXPECT_EQ(results, std::vector<uint32_t>{2});
    EXPECT_EQ(passed, std::vector<uint32_t>{0});
    EXPECT_TRUE(by_env.host->actions().empty()) << missing;
  }
}

}  // namespace
}  // namespace qel::gate::testing
