// delegate_task end to end in a harness script, the host's ChildAgent
// service answering from the script's settings.
#include "qel/harness/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"

namespace qel::subagents::testing {
namespace {

using json::Value;

// Gathers what one script produced: lines holds the emitted values in the order they came, result
// what run_script returned. with() selects lines by the mere presence of a key, whatever its
// value, and keeps their order, so back() on its answer is the latest such line.
struct ScriptRun {
  std::vector<Value> lines;
  harness::ScriptResult result;
  std::vector<Value> with(const char* key) const {
    std::vector<Value> found;
    for (const Value& line : lines)
      if (line.contains(key)) found.push_back(line);
    return found;
  }
};

// Puts the child settings and the steps into the one script shape these tests share, so a test
// varies only those two. The callback appends to the local run by reference, which is why the
// lines are complete only once run_script has returned.
ScriptRun run(const Value& child_agent, const Value& steps) {
  const Value script{{"host",
                      {{"plugins", {QEL_SUBAGENTS_PATH}},
                       {"executionContext", {{"sessionId", "script-session"}, {"cwd", "/work"}}},
                       {"session", "script-session"},
                       {"services", {{"childAgent", child_agent}}}}},
                     {"steps", steps}};
  ScriptRun run;
  run.result = harness::run_script(script, [&](const Value& line) { run.lines.push_back(line); });
  return run;
}

TEST(DelegateTaskScript, AChildStreamsAndReports) {
  // Two replies make two polls: the first brings both pieces while the child runs, the second ends
  // it with the result. The op list at the end of the test counts on exactly this number.
  const Value polls =
      Value::array({{{"deltas", {"reading ", "files"}}, {"status", "running"}},
                    {{"status", "done"},
                     {"result", {{"text", "all good"}, {"status", "completed"}, {"turns", 2}}}}});
  const ScriptRun outcome = run({{"sessionId", "child-session"}, {"polls", polls}},
                                Value::array({{{"call", "delegate_task"},
                                               {"arguments", {{"task", "check the build"}}},
                                               {"runtimeKey", "rk"}}}));
  ASSERT_FALSE(outcome.result.failed);
  EXPECT_EQ(outcome.result.breaches, 0u);
  const auto finals = outcome.with("tool");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["status"], 1);
  const std::string report = finals[0]["result"]["content"][0]["text"].get<std::string>();
  // The tool's text content is itself a JSON document, so it needs a parse of its own before its
  // members can be compared.
  auto parsed = json::parse(report);
  ASSERT_TRUE(parsed.ok()) << report;
  EXPECT_EQ((*parsed)["childId"], "child-1");
  EXPECT_EQ((*parsed)["sessionId"], "child-session");
  EXPECT_EQ((*parsed)["report"], "all good");
  EXPECT_EQ((*parsed)["turns"], 2);
  const auto progress = outcome.with("progress");
  ASSERT_FALSE(progress.empty());
  // The progress text may arrive as a JSON value or as a string holding one; both are brought to
  // the same shape. The last progress line must show the pieces joined, "reading " and "files"
  // giving "reading files".
  Value shown = progress.back()["progress"]["text"];
  if (shown.is_string()) shown = json::parse(shown.get<std::string>()).value();
  EXPECT_EQ(shown["content"][0]["text"], "reading files");
  std::vector<std::string> ops;
  for (const Value& line : outcome.with("action")) {
    const Value& request = line["action"]["request"];
    // A request without an "op" member is listed as "context", so each action line leaves an entry
    // and the comparison below covers the full order.
    ops.push_back(json::string_member_or(request, "op", "context"));
    // Only requests with code 24 must carry the key, and it has to be the "rk" given as runtimeKey
    // in the call step.
    if (line["action"]["code"] == 24) {
      EXPECT_EQ(request["__qelRuntimeKey"], "rk");
    }
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"context", "start", "poll", "poll", "dispose"}));
}

TEST(DelegateTaskScript, ACancelledChildIsCancelledAndDisposed) {
  // A script can only wait by time: the pause before the cancel leaves the
  // worker time to start its child also in a loaded, thread-checked build.
  const ScriptRun outcome =
      run({{"pollDelayMs", 5}},
          Value::array(
              {{{"call", "delegate_task"}, {"arguments", {{"task", "wait"}}}, {"background", "bg"}},
               {{"sleep", 500}},
               {{"cancel", "bg"}},
               {{"wait", "bg"}},
               {{"sleep", 100}}}));
  ASSERT_FALSE(outcome.result.failed);
  const auto finals = outcome.with("tool");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["error"], "subagent cancelled");
  std::vector<std::string> tail;
  for (const Value& line : outcome.with("action")) {
    const Value& request = line["action"]["request"];
    const std::string* op = json::string_member(request, "op");
    // Polls are left out because their number depends on timing. A request with no op yields
    // nullptr and is skipped too, which is why "context" is missing from the expected list here,
    // unlike in the first test.
    if (op != nullptr && *op != "poll") tail.push_back(*op);
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"start", "cancel", "dispose"}));
}

// The startError text must reach the caller inside the tool's own message: "children are off"
// stands between the fixed opening and the fixed explanation.
TEST(DelegateTaskScript, AHostWithoutChildrenFailsTheStart) {
  const ScriptRun outcome =
      run({{"startError", "children are off"}},
          Value::array({{{"call", "delegate_task"}, {"arguments", {{"task", "x"}}}}}));
  const auto finals = outcome.with("tool");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["error"],
            "Cannot start a host-managed subagent: children are off. This plugin requires a host "
            "supporting ChildAgent; no default-config subprocess fallback is used.");
}

}  // namespace
}  // namespace qel::subagents::testing
