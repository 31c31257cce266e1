// Turn ends: counting, budgets, pauses and the goal context message.
#include <cstdlib>

#include "goal_fixture.hpp"

namespace qel::goal::testing {
namespace {

// Checks what the plug-in sends to the host when a turn ends: state entries with the new count,
// and messages that tell the model about the goal. Tests set up a goal with the tool or by seeding
// the session, run turns, then read the recorded requests. Calling mark() sets the point from
// which requests are counted, so its place before or after a tool call matters. Some tests replace
// the host's answers through script_ to make requests fail.
class GoalTurns : public GoalTest {};

std::string message_text(const Value& message) {
  return message["content"][0]["text"].get<std::string>();
}

TEST_F(GoalTurns, ThreeTurnBudgetRun) {
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "Fix it"}, {"maxTurns", 3}}).status, 1u);
  // Read before any turn runs, because the context message must carry the goal's own updatedAt as
  // its time stamp.
  const Value started = tool(Value{{"action", "show"}}).details["goal"];
  mark();
  // One turn more than the budget of 3, to show that the paused goal is left alone.
  for (int i = 0; i < 4; ++i) turn();

  // Turn 1: the parked start, its goal message, the counted turn. Turn 2:
  // the counted turn. Turn 3: the paused goal and its pause message.
  // Turn 4: a paused goal is not counted.
  const auto requests = appends();
  // Fatal on a mismatch, since the checks below index up to requests[5].
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0]["data"]["active"]["turnsUsed"], 0);
  EXPECT_EQ(message_text(requests[1]["message"]), "🎯 Active goal: Fix it. (budget: 3 turns)");
  EXPECT_EQ(requests[1]["message"]["timestamp"], started["updatedAt"]);
  EXPECT_EQ(requests[2]["data"]["active"]["turnsUsed"], 1);
  EXPECT_EQ(requests[3]["data"]["active"]["turnsUsed"], 2);
  EXPECT_EQ(requests[3]["data"]["active"]["status"], "active");
  EXPECT_EQ(requests[4]["data"]["active"]["turnsUsed"], 3);
  EXPECT_EQ(requests[4]["data"]["active"]["status"], "paused");
  ASSERT_EQ(goal_messages().size(), 2u);
  const Value& last = requests[5];
  EXPECT_EQ(message_text(last["message"]),
            "⏸️ Goal paused — turn budget reached (3): Fix it. Resume with `goal resume` or "
            "`/goal resume`.");
  EXPECT_EQ(last["message"]["data"]["details"]["status"], "paused");

  // Resumed without a new budget: counted once more, paused again.
  mark();
  ASSERT_EQ(tool(Value{{"action", "resume"}}).status, 1u);
  turn();
  const auto states = stored_states();
  // The first state is the held-back resume, the second the counted turn. The limit is still 3, so
  // the count of 4 pauses the goal again.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1]["active"]["turnsUsed"], 4);
  EXPECT_EQ(states[1]["active"]["status"], "paused");
}

TEST_F(GoalTurns, BudgetReasons) {
  const int64_t now = wall_now_ms();
  struct Case {
    const char* what;
    Value goal;
    std::string reason;  // empty: not paused
  };
  // A deadline equal to the present counts as reached. In the second case the turn end raises 4 to
  // 5, which meets the limit while the deadline has passed too, and only the turn reason is given.
  // The third ends at 1 of 5 with about an hour left, so it stays active.
  const Case cases[] = {
      {"deadline reached", goal_json("T", "active", "", 0, Value(), now), "time budget reached"},
      {"both spent: turns first", goal_json("T", "active", "", 4, 5, now - 10),
       "turn budget reached (5)"},
      {"budget left", goal_json("T", "active", "", 0, 5, now + 3600000), ""},
  };
  for (const Case& c : cases) {
    seed(goals_json(c.goal));
    // Marking after the seed keeps the results of earlier cases out of at(0).
    mark();
    turn();
    const Value state = stored_states().at(0);
    EXPECT_EQ(state["active"]["status"], c.reason.empty() ? "active" : "paused") << c.what;
    if (!c.reason.empty()) {
      EXPECT_NE(message_text(goal_messages().at(0)).find("— " + c.reason + ": T."),
                std::string::npos)
          << c.what;
    }
  }
}

TEST_F(GoalTurns, PausedGoalsAndTheCountLimit) {
  seed(goals_json(goal_json("Resting", "paused", "", 2)));
  turn();
  // A paused goal causes no write at all, neither a state nor a message.
  EXPECT_TRUE(appends().empty());

  seed(goals_json(goal_json("Busy", "active", "", 4294967295u)));
  mark();
  turn();
  // The count is already the largest 32-bit value, 2^32 - 1, and must stay there; one more would
  // wrap it to 0.
  EXPECT_EQ(stored_states().at(0)["active"]["turnsUsed"], 4294967295u);
}

TEST_F(GoalTurns, ContextMessageOnlyForANewSignature) {
  // Kept so that the goal seeded at the end has the same times as this one.
  const int64_t start = wall_now_ms();
  seed(goals_json(goal_json("Steady", "active", "  first  ", 0, 10, start + 5400000, start)));
  turn();
  turn();
  auto messages = goal_messages();
  // The second turn raises turnsUsed but adds no message, so the count is not part of what is
  // compared. The 1h30m is the whole budget, deadline minus start, not the time left.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(message_text(messages[0]), "🎯 Active goal: Steady — first. (budget: 10 turns / 1h30m)");

  // A change delivered by the flush counts as the context for its turn.
  ASSERT_EQ(tool(Value{{"action", "update"}, {"notes", "second"}}).status, 1u);
  turn();
  turn();
  messages = goal_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(message_text(messages[1]),
            "🎯 Active goal: Steady — second. (budget: 10 turns / 1h30m)");

  // No goal clears what is remembered: the same goal again gets its message.
  host_->append_session_entry(
      Value{{"type", "custom"}, {"customType", "goal-state"}, {"data", goals_json(Value())}});
  // This turn has to run while there is no goal; it is the one that forgets the last message.
  turn();
  seed(goals_json(goal_json("Steady", "active", "second", 0, 10, start + 5400000, start)));
  turn();
  EXPECT_EQ(goal_messages().size(), 3u);
}

TEST_F(GoalTurns, AFailedContextAppendIsRetried) {
  seed(goals_json(goal_json("Retry me")));
  // Fails only the appends that hold a message. Returning nullopt leaves other requests to the
  // fixture's usual answer, so the state itself is still stored.
  script_ = [](uint32_t action, const std::string& request) -> std::optional<harness::ActionReply> {
    if (action == kAppendEntry && request.find("\"message\"") != std::string::npos) {
      return harness::ActionReply{1, "", true};
    }
    return std::nullopt;
  };
  turn();
  script_ = nullptr;
  turn();
  // Both attempts are counted, the failed one and the retry. The check on the session entries then
  // shows that the message arrived.
  EXPECT_EQ(goal_messages().size(), 2u);
  EXPECT_EQ(host_->session_entries().back()["type"], "message");
}

TEST_F(GoalTurns, AlwaysContinuesWhateverFails) {
  seed(goals_json(goal_json("Fragile")));
  // Every request is refused here. The second script reports success with a body that can't be
  // parsed, which is a separate way to fail.
  script_ = [](uint32_t, const std::string&) -> std::optional<harness::ActionReply> {
    return harness::ActionReply{1, "host is down"};
  };
  turn();
  script_ = [](uint32_t, const std::string&) -> std::optional<harness::ActionReply> {
    return harness::ActionReply{0, "not json"};
  };
  turn();
}

class GoalChildRun : public GoalTest {
 protected:
  // The variable is set in this hook because setting it in the test body would come after the
  // plug-in is loaded.
  void BeforeLoad() override { ::setenv("QEL_ORCHESTRATOR_SUBAGENT", "", 1); }
  // The environment belongs to the whole process, so the variable is removed to keep later tests
  // from running as a child.
  void TearDown() override {
    ::unsetenv("QEL_ORCHESTRATOR_SUBAGENT");
    GoalTest::TearDown();
  }
};

TEST_F(GoalChildRun, TurnEndsDoNothing) {
  // With a limit of one turn, an ordinary run would count, pause and announce this goal at the
  // first turn end. Here even the held-back update is not written.
  seed(goals_json(goal_json("Parent's goal", "active", "", 0, 1)));
  ASSERT_EQ(tool(Value{{"action", "update"}, {"notes", "child"}}).status, 1u);
  mark();
  turn();
  turn();
  EXPECT_TRUE(new_actions().empty());
}

}  // namespace
}  // namespace qel::goal::testing
