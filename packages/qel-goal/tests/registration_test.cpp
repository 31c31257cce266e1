// The plug-in as the host sees it at load time, and which host table and
// context each entry's runtime actions go through.
#include "goal_fixture.hpp"

namespace qel::goal::testing {
namespace {

// Loads the plug-in into harness hosts whose function tables are altered through this helper, and
// checks the entry's result and what it registered. The later tests call the loaded command and
// tool and follow their runtime actions back to a host table and a context. A command uses the
// context it was given, or the host's own when that is null. A tool call keeps the table that was
// current when it started, even if another host loads the plug-in before the call is polled.
harness::HostOptions with(const std::function<void(harness::HostOptions&)>& change) {
  harness::HostOptions options;
  change(options);
  return options;
}

// Keeps the order in which the plug-in registered, since the tests compare that order too.
std::vector<std::string> kinds(const harness::Host& host) {
  std::vector<std::string> found;
  for (const auto& registration : host.registrations()) found.push_back(registration.kind);
  return found;
}

TEST(GoalRegistration, EntryResultsAndWhatIsRegistered) {
  using Kinds = std::vector<std::string>;
  struct Case {
    const char* what;
    harness::HostOptions options;
    bool null_table;
    uint32_t expected;
    Kinds registered;
  };
  const Kinds all = {"subscribe", "command", "tool"};
  // A null table, a wrong version and a table under 144 bytes each give their own code and
  // register nothing. A failing subscribe ends the load with its status, here 5, before the
  // command or tool is tried. A refused command is tolerated, while a refused tool's status
  // becomes the result. Missing subscribe or register_command slots are skipped with result 0, but
  // a missing register_tool gives 1 after the other two are registered. Refused registrations
  // still appear in the list, because the host records the attempt.
  const Case cases[] = {
      {"null table", {}, true, 2, {}},
      {"version 3", with([](auto& o) { o.abi_version = 3; }), false, 1, {}},
      {"143 bytes", with([](auto& o) { o.table_size = 143; }), false, 3, {}},
      {"144 bytes", with([](auto& o) { o.table_size = 144; }), false, 0, all},
      {"subscribe answers 5",
       with([](auto& o) {
         o.registration_status = {{"subscribe", 5}};
       }),
       false,
       5,
       {"subscribe"}},
      {"command refused", with([](auto& o) {
         o.registration_status = {{"register_command", 9}};
       }),
       false, 0, all},
      {"tool refused", with([](auto& o) {
         o.registration_status = {{"register_tool", 7}};
       }),
       false, 7, all},
      {"no subscribe",
       with([](auto& o) { o.null_slots = {"subscribe"}; }),
       false,
       0,
       {"command", "tool"}},
      {"no register_command",
       with([](auto& o) { o.null_slots = {"register_command"}; }),
       false,
       0,
       {"subscribe", "tool"}},
      {"no register_tool",
       with([](auto& o) { o.null_slots = {"register_tool"}; }),
       false,
       1,
       {"subscribe", "command"}},
  };
  for (const Case& c : cases) {
    // A new host for each case keeps registrations and recorded actions from carrying over.
    harness::Host host(c.options);
    auto loaded = host.load(QEL_GOAL_PATH, c.null_table);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, c.expected) << c.what;
    EXPECT_EQ(kinds(host), c.registered) << c.what;
    // Loading must only register; even a successful load may not run a runtime action such as
    // reading the branch.
    EXPECT_TRUE(host.actions().empty()) << c.what;
    EXPECT_TRUE(host.breaches().empty()) << c.what;
  }
}

TEST(GoalRegistration, EventCommandAndToolDefinition) {
  harness::Host host;
  ASSERT_TRUE(host.load(QEL_GOAL_PATH).ok());
  const auto registrations = host.registrations();
  // Stops the test here if the count is off, since the lines below index the list directly.
  ASSERT_EQ(registrations.size(), 3u);
  EXPECT_EQ(registrations[0].event_kind, static_cast<uint32_t>(kTurnEnd));
  // The subscription hands over the host's runtime context as its user pointer.
  EXPECT_EQ(registrations[0].user, host.runtime_ctx());
  EXPECT_EQ(registrations[1].name, "goal");
  // The texts themselves are pinned by tests/golden/list.txt.
  EXPECT_FALSE(registrations[1].description.empty());
  const harness::Registration& tool = registrations[2];
  EXPECT_EQ(tool.name, "goal");
  EXPECT_FALSE(tool.description.empty());
  // Comparing with an empty list, not just its size, makes a failure print the faults found.
  EXPECT_EQ(harness::testing::schema_faults(tool.parameters), std::vector<std::string>{});
}

// A table without register_tool is still kept: the command works on it.
TEST(GoalRegistration, TableKeptWithoutRegisterTool) {
  harness::Host host(with([](auto& o) { o.null_slots = {"register_tool"}; }));
  // The load reports 1, yet the command is registered and must still find its table.
  ASSERT_EQ(*host.load(QEL_GOAL_PATH), 1u);
  auto outcome = host.run_command("goal", "");
  ASSERT_TRUE(outcome.ok());
  ASSERT_FALSE(host.actions().empty());
  // The first action is the load of the session branch, which shows that the command really
  // reached this host's table.
  EXPECT_EQ(host.actions()[0].action, kGetSessionBranch);
}

class GoalToolSchema : public GoalTest {};

TEST_F(GoalToolSchema, CallsShapedByTheSchemaWork) {
  auto schema = json::parse(host_->registrations()[2].parameters);
  ASSERT_TRUE(schema.ok());
  // The calls run in this order on one goal: the first creates it, the middle ones need it active
  // or paused, and complete ends it.
  const Value calls[] = {
      {{"action", "start"}, {"title", "Ship it"}, {"notes", "n"}, {"maxTurns", 3}},
      {{"action", "update"}, {"status", "paused"}},
      {{"action", "limit"}, {"maxMinutes", 30}},
      {{"action", "list"}},
      {{"action", "complete"}},
  };
  for (const Value& arguments : calls) {
    // Each call is held against the registered schema first, so a schema narrower than the tool
    // fails here and a wider one at the status check.
    ASSERT_EQ(harness::testing::schema_mismatch(*schema, arguments), "") << json::write(arguments);
    ToolReply call = tool(arguments);
    EXPECT_EQ(call.status, 1u) << json::write(arguments) << ": " << call.text;
  }
  // What the schema refuses, the tool refuses too.
  const Value refused = {{"action", "update"}};
  EXPECT_NE(harness::testing::schema_mismatch(*schema, refused), "");
  EXPECT_EQ(tool(refused).status, 2u);
}

class GoalHostAccess : public GoalTest {};

TEST_F(GoalHostAccess, CommandInputForms) {
  struct Case {
    const char* what;
    std::string input;
    std::string expected_reply_start;
  };
  const std::string show = "🎯 No active goal.";
  // Input without a usable args string acts like an empty command and shows the goal, so the bare
  // text "pause now" does not pause. The last case proves that spaces and the newline are trimmed:
  // the reply is the pause action's own complaint.
  const Case cases[] = {
      {"empty object", "{}", show},
      {"not JSON", "pause now", show},
      {"args a number", R"({"args":7})", show},
      {"args null", R"({"args":null})", show},
      {"spaced pause", "{\"args\":\"  pause \\n\"}", "⚠️ no active goal — start one first"},
  };
  for (const Case& c : cases) {
    auto outcome = host_->run_command_raw("goal", c.input);
    ASSERT_TRUE(outcome.ok()) << c.what;
    // The result stays 0 even when the reply is a warning; the trouble is told in the text only.
    EXPECT_EQ(outcome->result, 0u) << c.what;
    Value reply = parse_json(outcome->reply);
    EXPECT_EQ(reply["text"].get<std::string>().rfind(c.expected_reply_start, 0), 0u)
        << c.what << ": " << outcome->reply;
  }
}

TEST_F(GoalHostAccess, NullReplySlotStillRunsTheCommand) {
  // The last argument withholds the reply slot. The result becomes 1, but the goal is still stored
  // and the work message sent.
  auto outcome = host_->run_command("goal", "start Keep going", false);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->result, 1u);
  EXPECT_FALSE(outcome->reply_written);
  ASSERT_TRUE(sent_work_message().has_value());
  EXPECT_EQ(stored_states().size(), 1u);
}

TEST_F(GoalHostAccess, CommandContextReachesEveryRuntimeAction) {
  int marker = 0;
  // A null context must fall back to the host's runtime context. The address of marker serves only
  // as a recognisable second value.
  for (void* ctx : {static_cast<void*>(nullptr), static_cast<void*>(&marker)}) {
    // Limits the check below to the actions of this round, as the two rounds expect different
    // contexts.
    mark();
    (void)command("list", ctx);
    (void)command("start Ship it", ctx);
    auto sent = sent_work_message();
    ASSERT_TRUE(sent.has_value());
    void* expected = ctx == nullptr ? host_->runtime_ctx() : ctx;
    // Covers all actions of both commands: loading the branch, storing the goal and sending the
    // work message.
    for (const auto& action : new_actions()) EXPECT_EQ(action.ctx, expected) << action.action;
  }
}

TEST_F(GoalHostAccess, ToolCallsKeepTheTableTheyStartedWith) {
  seed(goals_json(goal_json("First host goal")));
  // Started but not polled, so this call is still open when the second host loads the plug-in.
  auto early = host_->start("goal", R"({"action":"show"})");
  ASSERT_TRUE(early.ok());

  harness::Host second;
  // Loading again in the same process replaces the table that new calls pick up.
  ASSERT_TRUE(second.load(QEL_GOAL_PATH).ok());
  // Started through the first host, yet it works on the second host's table, which has no stored
  // goal.
  auto late = host_->start("goal", R"({"action":"show"})");
  ASSERT_TRUE(late.ok());

  auto early_poll = host_->poll("goal", *early);
  ASSERT_TRUE(early_poll.ok());
  // Polled after the second load, the early call still reads the goal seeded in the first host.
  EXPECT_NE(early_poll->text.find("First host goal"), std::string::npos) << early_poll->text;
  auto late_poll = host_->poll("goal", *late);
  ASSERT_TRUE(late_poll.ok());
  EXPECT_NE(late_poll->text.find("No active goal"), std::string::npos) << late_poll->text;
  // Confirms that the late call really asked the second host, and did not merely fail to find a
  // goal.
  EXPECT_FALSE(second.actions().empty());
  // Each started call is released separately, whichever table it worked on.
  EXPECT_TRUE(host_->release("goal", *early).ok());
  EXPECT_TRUE(host_->release("goal", *late).ok());
}

}  // namespace
}  // namespace qel::goal::testing
