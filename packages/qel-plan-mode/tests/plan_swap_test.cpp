// Entering and leaving plan mode, the entries they write and the restore
// from the session branch.
#include <mutex>
#include <optional>
#include <thread>

#include "plan_fixture.hpp"

namespace qel::plan::testing {
namespace {

using harness::ActionReply;

// Entering reads the current tools first, swaps in the plan tools and then records the entry.
// Leaving needs no second read, because it sends back the list read on entry.
TEST_F(PlanTest, EnterAndLeaveSendTheSwapsAndEntriesInOrder) {
  start();
  ASSERT_EQ(command("start")["text"],
            "Plan mode enabled. Inspect the codebase and call `plan_mode_complete` when ready.");
  ASSERT_EQ(command("exit")["text"], "Plan mode disabled. Full tool access restored.");
  EXPECT_EQ(actions(),
            (Actions{
                {kGetActiveTools, "{}"},
                {kSetActiveTools, kPlanTools},
                {kAppendEntry, R"({"customType":"plan-mode","data":{"active":true,"plan":null}})"},
                {kSetActiveTools, R"({"tools":["edit","read","write"]})"},
                {kAppendEntry, R"({"customType":"plan-mode","data":{"active":false,"plan":null}})"},
            }));
  EXPECT_EQ(host_->active_tools(), json::parse(R"(["edit","read","write"])").value());
  // Each runtime action must be handed the host's own context pointer.
  for (const auto& record : host_->actions()) EXPECT_EQ(record.ctx, host_->runtime_ctx());
}

// Comparing action counts around the second call shows that a repeat neither swaps tools nor
// writes another entry. A second swap on entry would also read the plan tools as if they were the
// original set.
TEST_F(PlanTest, RepeatedEnterAndLeaveChangeNothing) {
  start();
  command("start");
  const std::size_t after_enter = action_count();
  EXPECT_EQ(command("start")["text"], "Plan mode is already active.");
  EXPECT_EQ(action_count(), after_enter);
  command("off");
  const std::size_t after_leave = action_count();
  EXPECT_EQ(command("off")["text"], "Plan mode is not active.");
  EXPECT_EQ(action_count(), after_leave);
}

// Runs one GetActiveTools reply per case through a newly loaded plugin. A reply with status 0 must
// hold a tools array made up of strings; with another status the host's text is passed on, or a
// generic message naming the action when there is no text.
TEST_F(PlanTest, GetActiveToolsShapes) {
  struct Case {
    ActionReply reply;
    std::string expected;  // empty: entering succeeds
  };
  const std::vector<Case> cases = {
      {{0, "{}"}, "runtime did not return an active tool list"},
      {{0, "", true}, "runtime did not return an active tool list"},
      {{0, "  "}, "runtime did not return an active tool list"},
      {{0, R"({"tools":"read"})"}, "runtime did not return an active tool list"},
      {{0, R"({"tools":["read",3]})"}, "active tool list contains a non-string value"},
      {{0, "{oops"}, "invalid runtime response: "},
      {{3, "host says no"}, "host says no"},
      {{3, "", true}, "runtime action GetActiveTools failed"},
      {{0, R"({"tools":[]})"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.reply);
    start("[]", [&](uint32_t action, const std::string&, void*) -> std::optional<ActionReply> {
      if (action == kGetActiveTools) return c.reply;
      return std::nullopt;
    });
    const std::string text = command("start")["text"].get<std::string>();
    // An empty array is a valid list, not a missing one. Leaving must therefore still send a swap
    // with the empty list, which is the action just before the final entry.
    if (c.expected.empty()) {
      EXPECT_EQ(
          text,
          "Plan mode enabled. Inspect the codebase and call `plan_mode_complete` when ready.");
      command("exit");
      EXPECT_EQ(actions().back().first, kAppendEntry);
      EXPECT_EQ(actions()[actions().size() - 2],
                (std::pair<uint32_t, std::string>{kSetActiveTools, R"({"tools":[]})"}));
    } else {
      // Only the start is compared, since an unparsable reply adds the parser's own detail after
      // "invalid runtime response: ".
      EXPECT_TRUE(text.starts_with("Unable to enter plan mode: " + c.expected)) << text;
      // The single action is the GetActiveTools call itself.
      EXPECT_EQ(action_count(), 1u) << "no swap and no entry after a bad tool list";
      EXPECT_EQ(command("show")["details"]["active"], false);
    }
    // The next case calls start again, so this host and its library copy have to go first;
    // otherwise the mode of one case could carry over into the next.
    TearDown();
    host_.reset();
  }
}

// The swap comes before the state change and the entry, so when the host refuses it the mode stays
// off and nothing is recorded.
TEST_F(PlanTest, RefusedSetActiveToolsOnEnterChangesNothing) {
  start(R"(["edit"])",
        [](uint32_t action, const std::string&, void*) -> std::optional<ActionReply> {
          if (action == kSetActiveTools) return ActionReply{1, "", true};
          return std::nullopt;
        });
  EXPECT_EQ(command("start")["text"],
            "Unable to enter plan mode: runtime action SetActiveTools failed");
  EXPECT_EQ(command("show")["details"]["active"], false);
  EXPECT_TRUE(host_->session_entries().empty());
}

TEST_F(PlanTest, RefusedSetActiveToolsOnLeaveKeepsTheModeAndRetriesTheSameList) {
  // Captured by reference, so the same override accepts the swap on entry and refuses it later,
  // once the test flips the flag.
  bool refuse = false;
  start(R"(["edit","grep"])",
        [&](uint32_t action, const std::string&, void*) -> std::optional<ActionReply> {
          if (action == kSetActiveTools && refuse) return ActionReply{2, "tool set locked"};
          return std::nullopt;
        });
  command("start");
  refuse = true;
  const std::size_t entries = host_->session_entries().size();
  EXPECT_EQ(command("exit")["text"], "Unable to leave plan mode: tool set locked");
  // Still active after the refusal, which is what lets the second exit try again.
  EXPECT_EQ(command("status")["details"]["active"], true);
  EXPECT_EQ(host_->session_entries().size(), entries);
  refuse = false;
  EXPECT_EQ(command("exit")["text"], "Plan mode disabled. Full tool access restored.");
  const Actions all = actions();
  EXPECT_EQ(all[all.size() - 2],
            (std::pair<uint32_t, std::string>{kSetActiveTools, R"({"tools":["edit","grep"]})"}));
  // The last three actions are the refused swap, the accepted swap and the entry. Equal requests
  // at positions size-3 and size-2 show that the saved tool list survived the failure.
  EXPECT_EQ(all[all.size() - 3], all[all.size() - 2]);
}

// A failed entry costs only the record: the tools are already swapped, so the mode stays on and
// the reply does not mention the error.
TEST_F(PlanTest, RefusedAppendEntryIsSilent) {
  start("[]", [](uint32_t action, const std::string&, void*) -> std::optional<ActionReply> {
    if (action == kAppendEntry) return ActionReply{1, "disk full"};
    return std::nullopt;
  });
  EXPECT_EQ(command("start")["text"],
            "Plan mode enabled. Inspect the codebase and call `plan_mode_complete` when ready.");
  EXPECT_EQ(command("show")["details"]["active"], true);
}

// Each case answers GetSessionBranch with a fixed reply and checks whether the state is replaced
// or kept. The last plan-mode entry of type custom decides alone: if it has no data, the earlier
// entry with plan A is not used instead. A reply not marked as filtered is ignored as a whole.
// Data with wrong types still replaces the state, with "yes" read as inactive and 7 as no plan,
// and a restored plan is not trimmed.
TEST_F(PlanTest, RestoreFromTheBranch) {
  struct Case {
    const char* name;
    const char* branch;  // the whole GetSessionBranch reply
    bool active;
    json::Value plan;  // null: no plan
    // When false, the state from before the event must survive, and the active and plan fields of
    // the case are not read.
    bool changed;
  };
  const std::vector<Case> cases = {
      {"last match wins",
       R"({"filtered":true,"entries":[
          {"type":"custom","customType":"plan-mode","data":{"active":true,"plan":"A"}},
          {"type":"custom","customType":"todo-state","data":{"active":true,"plan":"C"}},
          {"type":"custom","customType":"plan-mode","data":{"active":false,"plan":"B"}}]})",
       false, "B", true},
      {"last match without data",
       R"({"filtered":true,"entries":[
          {"type":"custom","customType":"plan-mode","data":{"active":true,"plan":"A"}},
          {"type":"custom","customType":"plan-mode"}]})",
       false, nullptr, false},
      {"not filtered",
       R"({"filtered":false,"entries":[
          {"type":"custom","customType":"plan-mode","data":{"active":true,"plan":"A"}}]})",
       false, nullptr, false},
      {"no entries", R"({"filtered":true})", false, nullptr, false},
      {"message entry skipped",
       R"({"filtered":true,"entries":[{"type":"message","customType":"plan-mode","data":{"active":true}}]})",
       false, nullptr, false},
      {"wrong types",
       R"({"filtered":true,"entries":[
          {"type":"custom","customType":"plan-mode","data":{"active":"yes","plan":7}}]})",
       false, nullptr, true},
      {"active with untrimmed plan",
       R"({"filtered":true,"entries":[
          {"type":"custom","customType":"plan-mode","data":{"active":true,"plan":"  P  "}}]})",
       true, "  P  ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start("[]", [&](uint32_t action, const std::string&, void*) -> std::optional<ActionReply> {
      if (action == kGetSessionBranch) return ActionReply{0, c.branch};
      return std::nullopt;
    });
    // A known state the restore must either keep or replace.
    command("start");
    // The start above makes this active with a null plan. An unchanged case therefore ends active
    // although its row says false, and the untrimmed case is told apart by its plan alone.
    const json::Value before = command("show")["details"];
    for (uint32_t result : host_->send_event(qel::abi::EventKind::SessionStart))
      EXPECT_EQ(result, 0u);
    const json::Value after = command("show")["details"];
    if (c.changed) {
      EXPECT_EQ(after["active"], c.active);
      EXPECT_EQ(after["plan"], c.plan);
    } else {
      EXPECT_EQ(after, before);
    }
    // Showing the plan sends no action, so the restore's request is still the last one. It asks
    // the host for plan-mode entries only.
    EXPECT_EQ(actions().back(), (std::pair<uint32_t, std::string>{
                                    kGetSessionBranch, R"({"customTypes":["plan-mode"]})"}));
    TearDown();
    host_.reset();
  }
}

// Kind 3 and the end of a turn cause no host call at all, while kind 10 causes exactly one, the
// branch request.
TEST_F(PlanTest, RestoreRunsOnKindsTwoAndTenOnly) {
  start();
  host_->send_event(3);
  host_->send_event(qel::abi::EventKind::TurnEnd);
  EXPECT_EQ(action_count(), 0u);
  host_->send_event(10);
  EXPECT_EQ(action_count(), 1u);
}

// A restored mode was never entered through a swap, so there is no saved tool list to put back.
// Leaving writes only the entry, and that entry keeps the restored plan X.
TEST_F(PlanTest, LeavingARestoredModeMakesNoToolSwap) {
  start();
  host_->append_session_entry(
      json::parse(R"({"type":"custom","customType":"plan-mode","data":{"active":true,"plan":"X"}})")
          .value());
  host_->send_event(10);
  // Taken after the event, so that the restore's own branch request is not counted.
  const std::size_t before = action_count();
  EXPECT_EQ(command("exit")["text"], "Plan mode disabled. Full tool access restored.");
  EXPECT_EQ(actions(before),
            (Actions{{kAppendEntry,
                      R"({"customType":"plan-mode","data":{"active":false,"plan":"X"}})"}}));
}

// The refused subscription is itself recorded by the host, so a count of one means that loading
// stopped there, before the second subscription and the tools.
TEST_F(PlanTest, NoKeptTableAfterAFailedSubscription) {
  harness::HostOptions options;
  options.registration_status["subscribe#1"] = 5;
  EXPECT_EQ(load(std::move(options)), 1u);
  EXPECT_EQ(host_->registrations().size(), 1u);
}

// The override runs inside the SetActiveTools call, on the thread that is entering plan mode. The
// event and the command sent from there must return at once; waiting for the swap to finish would
// hang, because the swap is waiting for them.
TEST_F(PlanTest, EventDuringTheSwapOnTheSameThreadNeitherBlocksNorChanges) {
  std::vector<uint32_t> nested;
  std::string nested_reply;
  start("[]", [&](uint32_t action, const std::string&, void*) -> std::optional<ActionReply> {
    // Only the first swap nests. The event's results fill the vector before the nested command
    // runs, so a swap made by that command would not recurse.
    if (action == kSetActiveTools && nested.empty()) {
      nested = host_->send_event(qel::abi::EventKind::SessionStart);
      auto reply = host_->run_command("plan", "start");
      if (reply.ok()) nested_reply = reply->reply;
    }
    return std::nullopt;
  });
  EXPECT_EQ(command("start")["text"],
            "Plan mode enabled. Inspect the codebase and call `plan_mode_complete` when ready.");
  EXPECT_EQ(nested, std::vector<uint32_t>{0});
  // The reply is a whole JSON message, so the busy text is searched for inside it.
  EXPECT_NE(nested_reply.find("Unable to enter plan mode: plan mode is busy; try again"),
            std::string::npos)
      << nested_reply;
  // The event answered 0 but was dropped: no branch request was sent while the swap was under way.
  for (const auto& [action, request] : actions()) EXPECT_NE(action, kGetSessionBranch);
}

TEST_F(PlanTest, SwapsOnTwoThreadsNeverInterleave) {
  // A GetActiveTools must be followed by the SetActiveTools of the same
  // thread before any other swap call arrives.
  std::mutex lock;
  // Holds the thread that has read the tools but not yet set them. Entering fills it with the read
  // and clears it with the swap; leaving sends only a swap, which is fine while it is empty. A
  // call from another thread in between marks an overlap.
  std::optional<std::thread::id> pending;
  bool overlapped = false;
  start(
      R"(["edit"])", [&](uint32_t action, const std::string&, void*) -> std::optional<ActionReply> {
        if (action != kGetActiveTools && action != kSetActiveTools) return std::nullopt;
        {
          std::lock_guard guard(lock);
          if (pending && *pending != std::this_thread::get_id()) overlapped = true;
          pending =
              action == kGetActiveTools ? std::optional(std::this_thread::get_id()) : std::nullopt;
        }
        // Yields after the guard is released, giving the other thread a chance to cut in between
        // the read and the swap.
        std::this_thread::yield();
        return std::nullopt;
      });
  // Only ok() is checked on both threads, which says that the call went through. A completion may
  // well be refused because the other thread has just left the mode.
  std::thread commands([&] {
    for (int i = 0; i < 200; ++i) {
      auto outcome = host_->run_command("plan", i % 2 == 0 ? "start" : "exit");
      EXPECT_TRUE(outcome.ok());
    }
  });
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(host_->call_tool("plan_mode_start", json::Value::object()).ok());
    } else {
      EXPECT_TRUE(host_->call_tool("plan_mode_complete", json::Value{{"plan", "1. Step"}}).ok());
    }
  }
  // The join must come before the flag is read, since overlapped is a plain bool, and before the
  // captured locals go out of scope.
  commands.join();
  EXPECT_FALSE(overlapped);
  // Every swap pair leaves the host with either the plan tools or the
  // original set, never a mixture.
  const json::Value tools = host_->active_tools();
  EXPECT_TRUE(tools == json::parse(R"(["edit"])").value() ||
              tools == json::parse(kPlanTools).value()["tools"])
      << tools.dump();
}

}  // namespace
}  // namespace qel::plan::testing
