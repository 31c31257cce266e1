// The goal tool's actions, texts and details, and the poll protocol.
#include "goal_fixture.hpp"

namespace qel::goal::testing {
namespace {

// Checks the goal tool from the outside: a test passes JSON arguments to the fixture and compares
// the reply's status, text and details with exact expectations. Most tests go through the
// fixture's one-call helpers, while the protocol test drives start, poll, cancel and release
// itself. Calls within a test share one goal state, so each expectation builds on the calls before
// it and the steps can't be reordered freely. A status of 1 is a result and 2 is an error.
class GoalTool : public GoalTest {};

// A missing action, an action that isn't a string, another letter case and the alias "status" all
// lead to the same reply. The details name the action "show" even when "status" was asked for.
TEST_F(GoalTool, ShowAndListWithoutAGoal) {
  for (const Value& arguments : {Value::object(), Value{{"action", 5}}, Value{{"action", "SHOW"}},
                                 Value{{"action", "status"}}}) {
    ToolReply call = tool(arguments);
    ASSERT_EQ(call.status, 1u) << json::write(arguments);
    EXPECT_EQ(call.content, "## 🎯 Goal\n\n_No active goal._ Start one with `goal start`.");
    EXPECT_EQ(json::write(call.details),
              R"({"kind":"goal","action":"show","active":false,"markdown":true,"goal":null})");
  }
  EXPECT_EQ(ok_text(Value{{"action", "list"}}), "## 🎯 Goals\n_No active goal._");
  // Arguments that are not JSON at all read as none: the goal is shown.
  auto token = host_->start("goal", "not json");
  ASSERT_TRUE(token.ok());
  auto polled = host_->poll("goal", *token);
  ASSERT_TRUE(polled.ok());
  EXPECT_EQ(polled->status, 1u);
  EXPECT_TRUE(host_->release("goal", *token).ok());
}

// Walks one goal through its whole life, from start to archive. Every step needs the state left by
// the one before, so a new step in the middle can change the texts expected later.
TEST_F(GoalTool, ActionsAndTheirTexts) {
  ToolReply started = tool(Value{{"action", "start"},
                                 {"title", "  Ship the release  "},
                                 {"notes", " check CI "},
                                 {"maxTurns", 10},
                                 {"maxMinutes", 90}});
  ASSERT_EQ(started.status, 1u) << started.text;
  // One clock reading: the full 90 minutes are left.
  EXPECT_EQ(started.content,
            "## 🎯 Goal started\n\n**Ship the release**\n\ncheck CI\n\n_turns 0/10 · 1h30m left_");
  const Value& goal = started.details["goal"];
  EXPECT_EQ(started.details["action"], "start");
  EXPECT_EQ(started.details["active"], true);
  // 90 minutes * 60,000 ms = 5,400,000. The difference is exact only if the deadline is computed
  // from the same instant that is stored as the start.
  EXPECT_EQ(goal["deadlineMs"].get<int64_t>() - goal["startedAt"].get<int64_t>(), 5400000);
  // The vector comparison pins the order of the members as well as their names, so adding,
  // dropping or moving a field in the details fails here.
  std::vector<std::string> keys;
  for (const auto& member : goal.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "status", "notes", "turnsUsed", "maxTurns",
                                            "deadlineMs", "startedAt", "updatedAt"}));

  // rfind with position 0 gives 0 only if the text begins with the expected prefix. The match
  // stops before the time left, which depends on the clock. Empty notes are a real value here:
  // they erase "check CI", whereas absent notes and status would be an error.
  EXPECT_EQ(
      ok_text(Value{{"action", "update"}, {"notes", ""}})
          .rfind(
              "## 🎯 Goal updated\n\n**Ship the release**  (active)\n\n_no notes_\n\nturns 0/10 · ",
              0),
      0u);
  EXPECT_EQ(ok_text(Value{{"action", "pause"}}), "## 🎯 Goal paused\n\n**Ship the release**");
  EXPECT_EQ(
      tool(Value{{"action", "show"}})
          .content.rfind(
              "## 🎯 Current goal\n\n**Ship the release**  (paused)\n\n_no notes_\n\nturns 0/10", 0),
      0u);
  // The capital letter is deliberate input: action names are matched without regard to case.
  EXPECT_EQ(ok_text(Value{{"action", "Resume"}}), "## 🎯 Goal resumed\n\n**Ship the release**");
  // Zero means different things to the two budgets here: maxTurns 0 is raised to 1, while
  // maxMinutes 0 removes the deadline. On start, a zero for either one means unlimited.
  EXPECT_EQ(ok_text(Value{{"action", "limit"}, {"maxTurns", 0}, {"maxMinutes", 0}}),
            "## 🎯 Goal budget updated\n\n**Ship the release**\n\nturns 0/1 · time unlimited");
  EXPECT_EQ(ok_text(Value{{"action", "list"}}),
            "## 🎯 Goals\n- **Ship the release** (active): _no notes_");

  // The reply still carries the finished goal with its status, although "active" is already false.
  // The show that follows finds null, so this reply is the last one to return the goal in details.
  ToolReply completed = tool(Value{{"action", "complete"}});
  ASSERT_EQ(completed.status, 1u);
  EXPECT_EQ(completed.content,
            "## ✅ Goal complete\n\n**Ship the release**  \n\nArchived. The goal is no longer "
            "injected into context.");
  EXPECT_EQ(completed.details["active"], false);
  EXPECT_EQ(completed.details["goal"]["status"], "complete");
  EXPECT_EQ(tool(Value{{"action", "show"}}).details["goal"], Value());

  // A new goal is needed to see both parts of the list: the active goal first, then the completed
  // one under its own heading.
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "Next"}, {"notes", "n"}}).status, 1u);
  EXPECT_EQ(ok_text(Value{{"action", "list"}}),
            "## 🎯 Goals\n- **Next** (active): n\n\n### Archived\n- ~~Ship the release~~");
}

// Covers how start reads its budgets. Each case starts a goal over the one left by the case
// before, which works because start replaces an active goal instead of refusing.
TEST_F(GoalTool, StartBudgetArguments) {
  struct Case {
    const char* what;
    Value arguments;
    // Null stands for no turn limit.
    Value max_turns;
    // Only the presence of a deadline is compared, since its value depends on the clock.
    bool deadline;
  };
  // 4294967306 is 2^32 + 10, so plain truncation to 32 bits would give a limit of 10 turns; the
  // expected value is the 32-bit maximum instead. Values of the wrong type or sign are ignored
  // without an error, so the start still succeeds.
  const Case cases[] = {
      {"zeros mean unlimited", Value{{"maxTurns", 0}, {"maxMinutes", 0}}, Value(), false},
      {"negative is not given", Value{{"maxTurns", -3}, {"maxMinutes", -1}}, Value(), false},
      {"a fraction is not given", Value{{"maxTurns", 2.5}}, Value(), false},
      {"a string is not given", Value{{"maxTurns", "5"}}, Value(), false},
      {"above 32 bits saturates", Value{{"maxTurns", 4294967306ull}}, Value(4294967295u), false},
      {"minutes set a deadline", Value{{"maxMinutes", 1}}, Value(), true},
  };
  for (const Case& c : cases) {
    Value arguments = c.arguments;
    arguments["action"] = "start";
    arguments["title"] = "Budgeted";
    ToolReply call = tool(arguments);
    ASSERT_EQ(call.status, 1u) << c.what << ": " << call.text;
    EXPECT_EQ(call.details["goal"]["maxTurns"], c.max_turns) << c.what;
    EXPECT_EQ(!call.details["goal"]["deadlineMs"].is_null(), c.deadline) << c.what;
  }
  // A huge minute count saturates instead of wrapping into the past.
  ToolReply far = tool(Value{{"action", "limit"}, {"maxMinutes", 18446744073709551615ull}});
  // The limit call applies to the goal left by the last case of the loop.
  ASSERT_EQ(far.status, 1u) << far.text;
  EXPECT_EQ(far.details["goal"]["deadlineMs"], INT64_MAX);
}

TEST_F(GoalTool, Errors) {
  struct Case {
    const char* what;
    Value arguments;
    std::string expected;
  };
  const std::string no_goal = "no active goal — start one first";
  // No row may succeed: a start that got through would create a goal, and later rows that expect
  // none would fail. The blank title includes U+3000, so trimming has to cover Unicode white
  // space, not just ASCII.
  const Case without_goal[] = {
      {"update", Value{{"action", "update"}, {"notes", "x"}}, no_goal},
      {"pause", Value{{"action", "pause"}}, no_goal},
      {"resume", Value{{"action", "resume"}}, no_goal},
      {"limit", Value{{"action", "limit"}, {"maxTurns", 3}}, no_goal},
      {"complete", Value{{"action", "complete"}}, no_goal},
      {"start without title", Value{{"action", "start"}}, "goal title is required"},
      {"start with a number title", Value{{"action", "start"}, {"title", 5}},
       "goal title is required"},
      {"start with a blank title", Value{{"action", "start"}, {"title", " \t\u3000"}},
       "goal title is required"},
      {"title of 501", Value{{"action", "start"}, {"title", std::string(501, 'x')}},
       "title must not exceed 500 characters"},
      {"notes of 20001",
       Value{{"action", "start"}, {"title", "t"}, {"notes", std::string(20001, 'n')}},
       "notes must not exceed 20000 characters"},
      {"unknown action keeps its spaces", Value{{"action", " show"}}, "unknown goal action:  show"},
      {"unknown action is lowercased", Value{{"action", "DANCE"}}, "unknown goal action: dance"},
  };
  for (const Case& c : without_goal) EXPECT_EQ(error_text(c.arguments), c.expected) << c.what;

  // Limits count scalar values, after trimming.
  std::string title;
  // Each "é" is two bytes in UTF-8, so this title is 1,000 bytes long but 500 characters. A limit
  // that counted bytes would reject it.
  for (int i = 0; i < 500; ++i) title += "é";
  // With the padding, the title has 502 characters and the notes 20,004. Both pass only because
  // trimming comes before the length check.
  ASSERT_EQ(tool(Value{{"action", "start"},
                       {"title", " " + title + " "},
                       {"notes", "  " + std::string(20000, 'n') + "  "}})
                .status,
            1u);
  // Unlike the action, a status is matched exactly: neither case nor spaces are forgiven. Members
  // of the wrong type count as not given, which is why they produce the "requires" errors.
  const Case with_goal[] = {
      {"update without arguments", Value{{"action", "update"}},
       "update requires `notes` and/or `status`"},
      {"update with non-string arguments",
       Value{{"action", "update"}, {"notes", 1}, {"status", true}},
       "update requires `notes` and/or `status`"},
      {"status done", Value{{"action", "update"}, {"status", "done"}},
       "status must be \"active\" or \"paused\""},
      {"status capitalised", Value{{"action", "update"}, {"status", "Paused"}},
       "status must be \"active\" or \"paused\""},
      {"status with a space", Value{{"action", "update"}, {"status", "paused "}},
       "status must be \"active\" or \"paused\""},
      {"limit without budgets", Value{{"action", "limit"}, {"maxTurns", "5"}},
       "limit requires `maxTurns` and/or `maxMinutes`"},
  };
  // Taken before the failing calls and compared after them. The snapshot includes updatedAt, so a
  // rejected call may not even touch the time stamp.
  const Value before = tool(Value{{"action", "show"}}).details["goal"];
  for (const Case& c : with_goal) EXPECT_EQ(error_text(c.arguments), c.expected) << c.what;
  EXPECT_EQ(tool(Value{{"action", "show"}}).details["goal"], before);
}

TEST_F(GoalTool, StartArchivesTheGoalItReplaces) {
  seed(goals_json(goal_json("Old", "paused", "was here", 7, 9)));
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "New"}}).status, 1u);
  // The start is held back until a turn ends, so this turn is what writes the state read below.
  turn();
  const Value stored = stored_states().at(0);
  // The replaced goal is archived as it was: still paused, with 7 of 9 turns used, and not marked
  // complete.
  EXPECT_EQ(stored["archived"], Value::array({goal_json("Old", "paused", "was here", 7, 9)}));
  EXPECT_EQ(stored["active"]["title"], "New");
}

TEST_F(GoalTool, PollProtocol) {
  auto token = host_->start("goal", R"({"action":"show"})");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(host_->poll("goal", *token)->status, 1u);
  // A finished call stays known until it is released, so a second poll gets its own error and not
  // the one for an unknown handle.
  auto again = host_->poll("goal", *token);
  EXPECT_EQ(again->status, 2u);
  EXPECT_EQ(again->text, "goal polled after completion");
  EXPECT_TRUE(host_->release("goal", *token).ok());
  auto released = host_->poll("goal", *token);
  EXPECT_EQ(released->text, "invalid or destroyed tool handle");
  EXPECT_EQ(host_->poll("goal", 0)->text, "null goal handle");

  // Starting a call only hands out a token. Because it is cancelled before the first poll, the
  // action must not run, and the final show proves that no goal was created.
  auto cancelled = host_->start("goal", R"({"action":"start","title":"Never"})");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(host_->cancel("goal", *cancelled).ok());
  auto answer = host_->poll("goal", *cancelled);
  EXPECT_EQ(answer->status, 2u);
  EXPECT_EQ(answer->text, "goal cancelled");
  // Cancelling does not free the handle; it can still be polled and has to be released.
  EXPECT_TRUE(host_->release("goal", *cancelled).ok());
  EXPECT_EQ(tool(Value{{"action", "show"}}).details["goal"], Value());
}

}  // namespace
}  // namespace qel::goal::testing
