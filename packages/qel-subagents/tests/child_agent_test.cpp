// The child-agent protocol as delegate_task speaks it, against scripted
// children: requests, replies, limits, the deadline and the dispose that
// follows every started child.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scripted_child_host.hpp"

namespace qel::subagents::testing {
namespace {

// Closes the error of a refused start request. The table below leaves it out of the row whose
// reply is not JSON, because the parser's detail comes before it there.
const std::string kStartFailure =
    ". This plugin requires a host supporting ChildAgent; no default-config subprocess fallback "
    "is used.";

// Follows one call from arguments to report. The task keeps its outer spaces and the role loses
// them, in the start request and the report alike, and the unknown key `extra` shows up in
// neither.
TEST_F(DelegateTask, ACompletedChildGivesItsReportAfterExactRequests) {
  ChildScript script;
  script.start = reply(0, R"({"childId":"c-9","sessionId":{"id":"s"}})");
  script.polls = {
      running({"he", "llo"}),
      done({{"text", "ok"}, {"status", "completed"}, {"turns", 3}, {"turnLimited", false}},
           {" world"})};
  load(script);
  harness::CallContext context;
  context.call_id = "call-42";
  // This handle has to come back as the context pointer of each action, and the key as the last
  // member of each ChildAgent request.
  context.runtime_handle = 77;
  context.runtime_key = "key-1";
  const harness::ToolOutcome outcome = call({{"task", " Fix it "},
                                             {"role", " lead "},
                                             {"maxTurns", 4},
                                             {"timeoutSeconds", 60},
                                             {"extra", true}},
                                            context);
  // A poll status of 0 means still running, 1 success and 2 failure.
  ASSERT_EQ(outcome.status, 1u) << outcome.text;
  // The report is JSON text inside a JSON tool result, hence the escaped quotes. The comparison is
  // byte for byte, so the order of the keys counts too.
  EXPECT_EQ(
      outcome.text,
      R"({"content":[{"type":"text","text":"{\"kind\":\"qel-delegation\",\"task\":\" Fix it \",)"
      R"(\"role\":\"lead\",\"maxTurns\":4,\"timeoutSeconds\":60,\"childId\":\"c-9\",)"
      R"(\"sessionId\":{\"id\":\"s\"},\"status\":\"completed\",\"turns\":3,)"
      R"(\"turnLimited\":false,\"report\":\"ok\"}"}]})");
  const auto actions = child_actions();
  // One context read, one start, two polls and one dispose make five.
  ASSERT_EQ(actions.size(), 5u);
  const char* expected[] = {
      "{}",
      (R"({"op":"start","task":" Fix it ","role":"lead","maxTurns":4,"timeoutSeconds":60,)"
       R"("toolCallId":"call-42","__qelRuntimeKey":"key-1"})"),
      R"({"op":"poll","childId":"c-9","__qelRuntimeKey":"key-1"})",
      R"({"op":"poll","childId":"c-9","__qelRuntimeKey":"key-1"})",
      R"({"op":"dispose","childId":"c-9","__qelRuntimeKey":"key-1"})",
  };
  for (size_t i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(actions[i].request, expected[i]);
    // The first action reads the execution context (23); the rest are child-agent requests (24).
    EXPECT_EQ(actions[i].action, i == 0 ? 23u : 24u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(actions[i].ctx), 77u) << "not the table's runtime_ctx";
  }
  // The last progress shown holds every piece, those of the final reply too.
  std::string shown;
  // Each update repeats all the text so far, so the last one seen is enough.
  for (const harness::PollOutcome& poll : outcome.polls)
    if (!poll.progress.empty()) shown = tool_reply(0, poll.progress.back()).content;
  EXPECT_EQ(shown, "hello world");
}

// Values the host left out become null in the report instead of failing the call, and a `text`
// that is not a string becomes an empty report.
TEST_F(DelegateTask, AReportWithoutOptionalValues) {
  ChildScript script;
  script.start = reply(0, R"({"childId":"c"})");
  script.polls = {done({{"status", "completed"}, {"text", 5}})};
  load(script);
  const harness::ToolOutcome outcome = call({{"task", "t"}});
  ASSERT_EQ(outcome.status, 1u);
  // The tool result's content is itself JSON text, so it is parsed a second time here.
  auto report = json::parse(tool_reply(outcome).content);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE((*report)["sessionId"].is_null());
  EXPECT_TRUE((*report)["turns"].is_null());
  EXPECT_TRUE((*report)["turnLimited"].is_null());
  EXPECT_EQ((*report)["report"], "");
}

// Every way a child can end badly, with whether a dispose follows.
TEST_F(DelegateTask, ChildFailureTable) {
  struct Case {
    const char* name;
    harness::ActionReply start;
    std::vector<harness::ActionReply> polls;
    // What the call's text must begin with; empty for a row that must succeed.
    std::string error;
    // Stays 0 where the start reply gave no usable childId, as there is then no child to name in a
    // dispose request.
    int disposes;
  };
  const harness::ActionReply good_start = reply(0, R"({"childId":"c"})");
  // Some rows differ by little. `deltas` that is not an array is ignored and the call succeeds,
  // but an array holding a non-string is an error. The lifecycle status is case-sensitive, so
  // "Done" is refused. A result that is present but null counts as failed with an empty message,
  // whereas an absent one has an error of its own.
  const Case cases[] = {
      {"start error",
       reply(1, R"({"error":"no children here"})"),
       {},
       "Cannot start a host-managed subagent: no children here" + kStartFailure,
       0},
      {"start not JSON",
       reply(1, "<html>"),
       {},
       "Cannot start a host-managed subagent: invalid child response (status 1): ",
       0},
      {"start status without error",
       reply(4, R"({"code":1})"),
       {},
       "Cannot start a host-managed subagent: child action failed" + kStartFailure,
       0},
      {"childId empty", reply(0, R"({"childId":""})"), {}, "child start returned no childId", 0},
      {"childId number", reply(0, R"({"childId":3})"), {}, "child start returned no childId", 0},
      {"childId missing",
       reply(0, R"({"sessionId":"s"})"),
       {},
       "child start returned no childId",
       0},
      {"poll empty reply", good_start, {reply(0, "")}, "invalid child response (status 0): ", 1},
      {"poll action error", good_start, {reply(1, R"({"error":"gone"})")}, "gone", 1},
      {"delta not string",
       good_start,
       {reply(0, R"({"deltas":["a",1],"status":"running"})")},
       "invalid child text delta",
       1},
      {"deltas not array",
       good_start,
       {reply(0, R"({"deltas":"a","status":"done","result":{"status":"completed"}})")},
       "",
       1},
      {"failed with error",
       good_start,
       {reply(0, R"({"status":"failed","error":"boom"})")},
       "boom",
       1},
      {"failed without error",
       good_start,
       {reply(0, R"({"status":"failed","error":1})")},
       "child failed",
       1},
      {"status Done",
       good_start,
       {reply(0, R"({"status":"Done"})")},
       "invalid child lifecycle status",
       1},
      {"status missing",
       good_start,
       {reply(0, R"({"deltas":[]})")},
       "invalid child lifecycle status",
       1},
      {"status number",
       good_start,
       {reply(0, R"({"status":1})")},
       "invalid child lifecycle status",
       1},
      {"done without result",
       good_start,
       {reply(0, R"({"status":"done"})")},
       "child completed without a result",
       1},
      {"result failed with error",
       good_start,
       {done({{"status", "failed"}, {"error", "bad"}})},
       "subagent failed: bad",
       1},
      {"result failed with text",
       good_start,
       {done({{"status", "aborted"}, {"text", "half"}})},
       "subagent aborted: half",
       1},
      {"result null",
       good_start,
       {reply(0, R"({"status":"done","result":null})")},
       "subagent failed: ",
       1},
  };
  for (const Case& c : cases) {
    ChildScript script;
    script.start = c.start;
    script.polls = c.polls;
    load(script);
    const harness::ToolOutcome outcome = call({{"task", "t"}});
    if (c.error.empty()) {
      EXPECT_EQ(outcome.status, 1u) << c.name << ": " << outcome.text;
    } else {
      EXPECT_EQ(outcome.status, 2u) << c.name;
      // Searching backwards from position 0 makes this a prefix test, which is needed because a
      // reply that is not JSON adds the parser's detail after the text listed.
      EXPECT_EQ(outcome.text.rfind(c.error, 0), 0u) << c.name << ": " << outcome.text;
    }
    EXPECT_EQ(children_->count("dispose"), c.disposes) << c.name;
    // Cancel belongs to a cancelled call; a child that failed or answered wrongly is only disposed
    // of.
    EXPECT_EQ(children_->count("cancel"), 0) << c.name;
    EXPECT_TRUE(host_->breaches().empty()) << c.name;
  }
}

TEST_F(DelegateTask, PiecesStreamedBeforeAnErrorStayShown) {
  ChildScript script;
  // The null is refused after "a" and "b" were taken, and the status "running" is never acted on.
  script.polls = {reply(0, R"({"deltas":["a","b",null],"status":"running"})")};
  load(script);
  const harness::ToolOutcome outcome = call({{"task", "t"}});
  EXPECT_EQ(outcome.text, "invalid child text delta");
  std::string shown;
  for (const harness::PollOutcome& poll : outcome.polls)
    if (!poll.progress.empty()) shown = tool_reply(0, poll.progress.back()).content;
  // Progress is still reported for the reply that fails, so the pieces ahead of the bad one are
  // not lost.
  EXPECT_EQ(shown, "ab");
}

// Both limits run over the whole life of a child, not over one reply, so the rows spread their
// pieces across two polls.
TEST_F(DelegateTask, PieceAndByteLimits) {
  const std::string limit = "subagent output limit exceeded";
  const json::Value completed{{"status", "completed"}, {"text", ""}};
  const std::string mib(1 << 20, 'm');
  struct Case {
    const char* name;
    std::vector<harness::ActionReply> polls;
    bool accepted;
  };
  // 8000 + 192 pieces reach 8192 and pass; 8000 + 193 fail although they are all empty, so the
  // count is limited apart from the bytes. Four pieces of 1 MiB pass and one more byte fails. The
  // final text counts as well: 4 MiB less 2 bytes leaves room for "ab" but not for "abc".
  const Case cases[] = {
      {"8192 pieces",
       {running(std::vector<std::string>(8000, "p")),
        done(completed, std::vector<std::string>(192, "p"))},
       true},
      {"8193 pieces",
       {running(std::vector<std::string>(8000, "")),
        done(completed, std::vector<std::string>(193, ""))},
       false},
      {"4 MiB of pieces", {running({mib, mib, mib}), done(completed, {mib})}, true},
      {"4 MiB and one byte", {running({mib, mib, mib}), done(completed, {mib, "x"})}, false},
      {"4 MiB with the final text",
       {running({mib, mib, mib, std::string(mib.size() - 2, 'm')}),
        done({{"status", "completed"}, {"text", "ab"}})},
       true},
      {"final text past 4 MiB",
       {running({mib, mib, mib, std::string(mib.size() - 2, 'm')}),
        done({{"status", "completed"}, {"text", "abc"}})},
       false},
  };
  for (const Case& c : cases) {
    ChildScript script;
    script.polls = c.polls;
    load(script);
    const harness::ToolOutcome outcome = call({{"task", "t"}});
    if (c.accepted) {
      EXPECT_EQ(outcome.status, 1u) << c.name << ": " << outcome.text.substr(0, 200);
    } else {
      EXPECT_EQ(outcome.status, 2u) << c.name;
      EXPECT_EQ(outcome.text, limit) << c.name;
    }
    // Going over a limit ends the run, yet the child that was started is still disposed of once.
    EXPECT_EQ(children_->count("dispose"), 1) << c.name;
  }
}

// The slowest test here: the shortest timeout is ten seconds, and the
// deadline falls three seconds after it.
TEST_F(DelegateTask, AChildPastItsDeadlineIsDisposedWithoutACancel) {
  ChildScript script;  // always running
  load(script);
  const auto before = std::chrono::steady_clock::now();
  // Ten is the lowest value the argument rules let through, so the wait cannot be made shorter
  // from here.
  const harness::ToolOutcome outcome = call({{"task", "t"}, {"timeoutSeconds", 10}});
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(outcome.status, 2u);
  EXPECT_EQ(outcome.text, "host-managed subagent timed out");
  // 10 + 3 = 13 seconds is the earliest possible end, as the clock here starts before the child
  // does. The upper bound leaves two seconds for thread start and the polling interval.
  EXPECT_GE(took, std::chrono::seconds(13));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(children_->count("cancel"), 0);
  EXPECT_EQ(children_->count("dispose"), 1);
  // Nothing may be asked of the child once it is disposed of, so no poll follows.
  EXPECT_EQ(child_ops().back(), "dispose");
}

}  // namespace
}  // namespace qel::subagents::testing
