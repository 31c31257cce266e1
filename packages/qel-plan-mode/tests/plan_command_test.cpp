// The `plan` command and the registration's slot and status handling.
#include "plan_fixture.hpp"

namespace qel::plan::testing {
namespace {

using harness::ActionReply;

const char* const kIdle =
    "**Plan \xC2\xB7 Idle**\n\n_No completed plan yet._\n\nUse `/plan start` to begin planning.";

TEST_F(PlanTest, ShowAndStatusReplies) {
  start();
  struct Case {
    std::string args;
    bool expanded;
  };
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"  ", false},
                                         {"status", false},
                                         {"show", true},
                                         {"SHOW", true},
                                         {"sHoW more words", true}}) {
    EXPECT_EQ(json::write(command(c.args)),
              std::string(R"({"kind":"message","text":")") + json::write(kIdle).substr(1) +
                  R"(,"details":{"kind":"plan","plan":null,"active":false,"expanded":)" +
                  (c.expanded ? "true" : "false") + "}}")
        << c.args;
  }
  auto raw = host_->run_command_raw("plan", "not json");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(json::parse(raw->reply).value()["text"], kIdle);
  EXPECT_EQ(action_count(), 0u);
}

TEST_F(PlanTest, StatusTitles) {
  start();
  command("start");
  EXPECT_EQ(status_text(),
            "**Plan \xC2\xB7 Planning**\n\n_No completed plan yet._\n\nExplore first, then call "
            "`plan_mode_complete` when the plan is ready.");
  tool("plan_mode_complete", {{"plan", " x "}});
  EXPECT_EQ(status_text(),
            "**Plan \xC2\xB7 Ready**\n\nx\n\nUse `/plan start` or `plan_mode_start` to create a "
            "new plan.");
}

TEST_F(PlanTest, StartIgnoresFurtherWordsAndSendsNothing) {
  start();
  const json::Value reply = command("start now please");
  EXPECT_EQ(reply["details"]["active"], true);
  for (const auto& [action, request] : actions()) EXPECT_NE(action, kSendUserMessage);
}

TEST_F(PlanTest, FinalizeTellsWhetherAPlanIsStored) {
  start();
  command("start");
  EXPECT_EQ(command("finalize")["text"],
            "No plan yet. Complete plan mode with `plan_mode_complete` first.");
  tool("plan_mode_complete", {{"plan", "1. Do"}});
  EXPECT_EQ(command("FINALIZE")["text"],
            "Plan is stored in the current session. Use `/plan show` to review it.");
  command("start");
  EXPECT_EQ(command("finalize")["text"],
            "No plan yet. Complete plan mode with `plan_mode_complete` first.");
}

TEST_F(PlanTest, OtherTextIsAPlanningRequest) {
  start();
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"  Help me plan the io refactor  ", "Help me plan the io refactor"},
      {"help", "help"},
      {"stop", "stop"},
      {"on", "on"}};
  for (const auto& [words, trimmed] : requests) {
    const std::size_t before = action_count();
    const json::Value reply = command(words);
    EXPECT_EQ(reply["text"], "Plan mode started and the planning request was submitted.");
    EXPECT_EQ(reply["details"]["active"], true);
    const Actions sent = actions(before);
    ASSERT_FALSE(sent.empty());
    json::Value message = json::Value::object();
    message["text"] =
        "You are now in Plan mode. Do not edit files or implement changes.\n\nUser request: " +
        trimmed +
        "\n\nInspect the repository, resolve important decisions, and call `plan_mode_complete` "
        "with a complete implementation-ready Markdown plan when finished.";
    EXPECT_EQ(sent.back(),
              (std::pair<uint32_t, std::string>{kSendUserMessage, json::write(message)}));
  }
}

TEST_F(PlanTest, FailedPlanningRequestLeavesPlanModeAgain) {
  start(R"(["edit"])",
        [](uint32_t action, const std::string&, void*) -> std::optional<ActionReply> {
          if (action == kSendUserMessage) return ActionReply{1, "", true};
          return std::nullopt;
        });
  EXPECT_EQ(
      json::write(command("plan the thing")),
      R"({"kind":"message","text":"Unable to start planning request: runtime action SendUserMessage failed"})");
  EXPECT_EQ(command("show")["details"]["active"], false);
  EXPECT_EQ(host_->active_tools(), json::parse(R"(["edit"])").value());
}

// Without a reply slot the sub-command still runs; only the reply is lost.
TEST_F(PlanTest, NullReplySlotRunsTheCommandAndAnswersOne) {
  start();
  auto started = host_->run_command("plan", "start", false);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->result, 1u);
  EXPECT_FALSE(started->reply_written);
  EXPECT_EQ(command("show")["details"]["active"], true);

  auto stopped = host_->run_command("plan", "off", false);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->result, 1u);
  EXPECT_EQ(command("show")["details"]["active"], false);

  auto request = host_->run_command("plan", "the thing", false);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->result, 1u);
  size_t sent = 0;
  for (const auto& [action, text] : actions()) sent += action == kSendUserMessage ? 1 : 0;
  EXPECT_EQ(sent, 1u);
}

TEST_F(PlanTest, TableChecks) {
  struct Case {
    const char* name;
    harness::HostOptions options;
    uint32_t result;
    std::vector<std::string> registered;  // kind:name or kind:event
  };
  auto with = [](auto change) {
    harness::HostOptions options;
    change(options);
    return options;
  };
  const std::vector<Case> cases = {
      {"abi 3", with([](auto& o) { o.abi_version = 3; }), 1, {}},
      {"size 143", with([](auto& o) { o.table_size = 143; }), 3, {}},
      {"size 144",
       with([](auto& o) { o.table_size = 144; }),
       0,
       {"subscribe:2", "subscribe:10", "tool:plan_mode_complete", "tool:plan_mode_start",
        "command:plan"}},
      {"no subscribe",
       with([](auto& o) { o.null_slots = {"subscribe"}; }),
       0,
       {"tool:plan_mode_complete", "tool:plan_mode_start", "command:plan"}},
      {"subscribe 2 fails",
       with([](auto& o) { o.registration_status["subscribe#1"] = 4; }),
       1,
       {"subscribe:2"}},
      {"subscribe 10 fails",
       with([](auto& o) { o.registration_status["subscribe#2"] = 4; }),
       1,
       {"subscribe:2", "subscribe:10"}},
      {"no register_tool",
       with([](auto& o) { o.null_slots = {"register_tool"}; }),
       1,
       {"subscribe:2", "subscribe:10"}},
      {"first tool refused",
       with([](auto& o) { o.registration_status["register_tool#1"] = 9; }),
       9,
       {"subscribe:2", "subscribe:10", "tool:plan_mode_complete"}},
      {"second tool refused",
       with([](auto& o) { o.registration_status["register_tool#2"] = 6; }),
       6,
       {"subscribe:2", "subscribe:10", "tool:plan_mode_complete", "tool:plan_mode_start"}},
      {"no register_command",
       with([](auto& o) { o.null_slots = {"register_command"}; }),
       0,
       {"subscribe:2", "subscribe:10", "tool:plan_mode_complete", "tool:plan_mode_start"}},
      {"command refused",
       with([](auto& o) { o.registration_status["register_command#1"] = 3; }),
       0,
       {"subscribe:2", "subscribe:10", "tool:plan_mode_complete", "tool:plan_mode_start",
        "command:plan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load(c.options), c.result);
    std::vector<std::string> registered;
    for (const auto& r : host_->registrations()) {
      registered.push_back(r.kind + ":" +
                           (r.kind == "subscribe" ? std::to_string(r.event_kind) : r.name));
    }
    EXPECT_EQ(registered, c.registered);
    TearDown();
    host_.reset();
  }
  host_ = std::make_unique<harness::Host>();
  harness::testing::PluginCopy copy(QEL_PLAN_MODE_PATH);
  auto null_table = host_->load(copy.path(), true);
  ASSERT_TRUE(null_table.ok());
  EXPECT_EQ(*null_table, 2u);
}

TEST_F(PlanTest, WithoutARuntimeEveryHostCallFails) {
  harness::HostOptions options;
  options.null_slots = {"runtime_action"};
  ASSERT_EQ(load(std::move(options)), 0u);
  EXPECT_EQ(command("start")["text"],
            "Unable to enter plan mode: plan mode runtime is unavailable");
  EXPECT_EQ(tool("plan_mode_start", json::Value::object()).text,
            "plan mode runtime is unavailable");
  EXPECT_EQ(host_->send_event(2), std::vector<uint32_t>({0}));
}

}  // namespace
}  // namespace qel::plan::testing
