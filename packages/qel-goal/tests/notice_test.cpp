// Goal messages queued by changes and delivered at flush points.
#include "goal_fixture.hpp"

namespace qel::goal::testing {
namespace {

// Makes goal changes through the tool, triggers a flush, and reads back the messages that reached
// the conversation. A tool change only queues a notice; the next command or turn end delivers it,
// so each test pairs a change with command("show") or turn(). Some tests put a hook in script_ to
// act while an append is being handled or to make that append fail. Returning no value from the
// hook leaves the action to the harness.
class GoalNotices : public GoalTest {};

// Reads the first content block only; MessageShape pins that the message carries a single text
// block.
std::string text_of(const Value& message) {
  return message["content"][0]["text"].get<std::string>();
}

TEST_F(GoalNotices, ContextTexts) {
  struct Case {
    const char* what;
    Value goal;
    std::string expected;
  };
  // The printed time budget is the deadline minus the start, not the time left now, so fixed
  // numbers work: s + 90000 against s is 90000 ms, shown as 1m30s. A deadline before the start is
  // shown as 0s, not as a negative time.
  const int64_t s = 1000000;
  const Case cases[] = {
      {"paused, no notes, no budgets", goal_json("T", "paused"), "⏸️ Paused goal: T."},
      {"1m30s", goal_json("T", "paused", "", 0, Value(), s + 90000, s),
       "⏸️ Paused goal: T. (budget: 1m30s)"},
      {"45s", goal_json("T", "paused", "", 0, Value(), s + 45000, s),
       "⏸️ Paused goal: T. (budget: 45s)"},
      {"1h0m", goal_json("T", "paused", "", 0, 2, s + 3600000, s),
       "⏸️ Paused goal: T. (budget: 2 turns / 1h0m)"},
      {"deadline before the start", goal_json("T", "paused", "", 0, Value(), s - 5, s),
       "⏸️ Paused goal: T. (budget: 0s)"},
  };
  for (const Case& c : cases) {
    // Every case replaces the stored goal and moves the mark, so the single message expected below
    // cannot be one left from an earlier case.
    seed(goals_json(c.goal));
    mark();
    // A change queues the notice; the command's flush delivers it.
    ASSERT_EQ(tool(Value{{"action", "update"}, {"notes", ""}}).status, 1u) << c.what;
    (void)command("show");
    const auto messages = goal_messages();
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(text_of(messages[0]), c.expected) << c.what;
  }
}

TEST_F(GoalNotices, MessageShape) {
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "Shape"}, {"maxTurns", 2}}).status, 1u);
  const Value goal = tool(Value{{"action", "show"}}).details["goal"];
  (void)command("show");
  std::string request;
  for (const auto& action : new_actions()) {
    // The request is kept as raw text because the comparison below also pins key order and the
    // null deadline, which a parsed value could hide.
    if (action.action == kAppendEntry && action.request.find("\"message\"") != std::string::npos)
      request = action.request;
  }
  // One number fills startedAt, updatedAt and the message timestamp: the goal has just been
  // started and nothing has changed it since.
  const std::string at = std::to_string(goal["updatedAt"].get<int64_t>());
  EXPECT_EQ(
      request,
      R"x({"message":{"kind":"custom","role":"custom","content":[{"type":"text","text":"🎯 Active goal: Shape. (budget: 2 turns)"}],)x"
      R"("data":{"customType":"goal","display":true,"details":{"title":"Shape","status":"active","notes":"","turnsUsed":0,"maxTurns":2,"deadlineMs":null,"startedAt":)" +
          at + R"(,"updatedAt":)" + at + R"(}},"timestamp":)" + at + "}}");
}

TEST_F(GoalNotices, OnlyTheNewestQueuedNoticeIsDelivered) {
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "Twice"}}).status, 1u);
  ASSERT_EQ(tool(Value{{"action", "update"}, {"notes", "latest"}}).status, 1u);
  (void)command("show");
  // The start and the update each queue a notice, but the later one replaces the earlier, so one
  // message with the latest notes goes out.
  const auto messages = goal_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(text_of(messages[0]), "🎯 Active goal: Twice — latest.");
}

TEST_F(GoalNotices, ANoticeQueuedDuringADeliveryWaitsForTheNextFlush) {
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "Racing"}}).status, 1u);
  bool raced = false;
  script_ = [&](uint32_t action,
                const std::string& request) -> std::optional<harness::ActionReply> {
    // The flag limits the hook to the first delivery. Without it the second flush would queue yet
    // another notice and the final count of two would not hold.
    if (action == kAppendEntry && request.find("\"message\"") != std::string::npos && !raced) {
      raced = true;
      // Another host thread changes the goal while the older notice is on its way.
      std::thread other([&] { (void)tool(Value{{"action", "update"}, {"notes", "newer"}}); });
      // Joining here forces the update to finish while the delivery is still in progress. A lock
      // held across the append and also needed by the tool call would hang the test.
      other.join();
    }
    return std::nullopt;
  };
  (void)command("show");
  ASSERT_TRUE(raced);
  auto messages = goal_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(text_of(messages[0]), "🎯 Active goal: Racing.");

  (void)command("show");
  messages = goal_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(text_of(messages[1]), "🎯 Active goal: Racing — newer.");
  // The newer delivery is what the conversation carries: no third message.
  turn();
  EXPECT_EQ(goal_messages().size(), 2u);
}

TEST_F(GoalNotices, APendingNoticeSuppressesTheTurnsContextMessage) {
  seed(goals_json(goal_json("Quiet")));
  ASSERT_EQ(tool(Value{{"action", "update"}, {"notes", "n"}}).status, 1u);
  int message_attempts = 0;
  script_ = [&](uint32_t action,
                const std::string& request) -> std::optional<harness::ActionReply> {
    if (action == kAppendEntry && request.find("\"message\"") != std::string::npos) {
      ++message_attempts;
      // Status 1 makes the delivery fail, so the notice has to stay queued for the second turn.
      return harness::ActionReply{1, "later"};
    }
    return std::nullopt;
  };
  turn();
  EXPECT_EQ(message_attempts, 1);  // the flush's delivery only
  script_ = nullptr;
  turn();
  // The failed attempt, then the delivery; no context message of its own.
  const auto messages = goal_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(text_of(messages[1]), "🎯 Active goal: Quiet — n.");
}

}  // namespace
}  // namespace qel::goal::testing
