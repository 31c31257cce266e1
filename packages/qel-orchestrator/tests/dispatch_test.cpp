// The dispatch tool through the real entry: waves in slices, what is ready,
// the errors, stored results, cancellation, edits and session changes
// during a wave, and the acceptance checks of each node.
#include <chrono>
#include <filesystem>
#include <thread>

#include "child_run_support.hpp"
#include "qel/harness/child_mode.hpp"
#include "qel/harness/plugin_fixture.hpp"
#include "qel/harness/processes.hpp"
#include "qel/harness/script.hpp"
#include "qel/json/json.hpp"

namespace qel::orchestrator::testing {
namespace {

using namespace std::chrono_literals;
using harness::testing::TempDir;

// The error a wave must end with when the plan it started from is gone by the time its children
// finish.
constexpr const char* kStale =
    "plan or session changed while dispatch was running; stale results discarded";

// extra holds the optional node keys, such as deps or verify; an id or task inside it is
// overwritten by the arguments.
Value node(const std::string& id, const std::string& task, Value extra = Value::object()) {
  extra["id"] = id;
  extra["task"] = task;
  return extra;
}

class OrchestratorDispatch : public OrchestratorChildTest {
 protected:
  void SetUp() override {
    // The base set-up puts the marker into the environment, so it has to come before the plug-in
    // is loaded and can start anything.
    OrchestratorChildTest::SetUp();
    load();
  }

  void set_plan(const Value& nodes) {
    ToolOutcome outcome = call("plan", Value{{"action", "set"}, {"nodes", nodes}});
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(outcome.status, 1u) << outcome.text;
  }

  // The context matters because show is not neutral across sessions: a call from another session
  // clears the plan.
  Value shown_nodes(const CallContext& context = {}) {
    ToolOutcome outcome = call("plan", Value{{"action", "show"}}, context);
    return tool_reply(outcome).details["nodes"];
  }

  // Waits, up to 5 s, until a wave in the background holds the node `id`.
  void wait_until_running(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Running out of time is not reported here; the loop just ends, and the caller's own
    // expectations have to notice.
    while (find(shown_nodes(), id)["status"] != "running" &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
  }

  static Value find(const Value& nodes, const std::string& id) {
    for (const Value& entry : nodes) {
      if (entry["id"] == id) return entry;
    }
    // An unknown id gives JSON null, so a comparison with an expected status or result fails
    // instead of hitting a missing entry.
    return nullptr;
  }

  // Runs dispatch; `progress` gets every progress line that a poll showed.
  ToolOutcome dispatch(const std::string& raw, std::vector<std::string>* progress = nullptr,
                       CallContext context = {}) {
    auto parsed = json::parse(raw);
    // Text that does not parse is sent as it stands, which lets a test hand the plug-in malformed
    // arguments.
    ToolOutcome outcome = parsed ? call("dispatch", *parsed, context) : call_raw("dispatch", raw);
    for (const auto& poll : outcome.polls) {
      // A running poll carries only progress sent since the previous one, so a line is collected
      // once, and polls with nothing new are skipped.
      if (progress != nullptr && poll.status == 0 && !poll.text.empty()) {
        progress->push_back(tool_reply(poll).content);
      }
    }
    return outcome;
  }
};

TEST_F(OrchestratorDispatch, ReadyNodesRunInSlicesOfMaxParallel) {
  const std::string all = "a, b, c, d, e";
  struct Case {
    std::string arguments;
    std::vector<std::string> progress;
  };
  // The expected slices show how the argument is read. 2 splits five nodes into 2, 2 and 1; 0 is
  // raised to 1; 100 puts all five into one slice. A negative, fractional or string value counts
  // as absent and gives the default of 4, hence slices of 4 and 1.
  const std::vector<Case> cases = {
      {R"({"maxParallel":2})", {"2 node(s): a, b", "2 node(s): c, d", "1 node(s): e"}},
      {R"({"maxParallel":0})",
       {"1 node(s): a", "1 node(s): b", "1 node(s): c", "1 node(s): d", "1 node(s): e"}},
      {R"({"maxParallel":100})", {"5 node(s): " + all}},
      {R"({"maxParallel":-1})", {"4 node(s): a, b, c, d", "1 node(s): e"}},
      {R"({"maxParallel":2.5})", {"4 node(s): a, b, c, d", "1 node(s): e"}},
      {R"({"maxParallel":"3"})", {"4 node(s): a, b, c, d", "1 node(s): e"}},
      {R"({})", {"4 node(s): a, b, c, d", "1 node(s): e"}},
  };
  for (const Case& c : cases) {
    Value nodes = Value::array();
    for (const char* id : {"a", "b", "c", "d", "e"}) {
      // Each slice outlasts a poll pause, so every progress line is shown.
      nodes.push_back(node(id, std::string("#qel-child sleep=60 say=") + id + "!"));
    }
    // Setting the plan again replaces the finished graph, so each case starts with five pending
    // nodes.
    set_plan(nodes);
    std::vector<std::string> progress;
    ToolOutcome outcome = dispatch(c.arguments, &progress);
    ASSERT_EQ(outcome.status, 1u) << outcome.text;
    std::vector<std::string> expected;
    for (const auto& line : c.progress) expected.push_back("[dispatch] running " + line);
    EXPECT_EQ(progress, expected) << c.arguments;
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(tool_reply(outcome).content.rfind("dispatched 5 node(s)\n\n5/5 done\n[x] a done", 0),
              0u)
        << tool_reply(outcome).content;
    EXPECT_EQ(find(tool_reply(outcome).details["nodes"], "e")["result"], "e!");
  }
}

TEST_F(OrchestratorDispatch, TheNodesOfASliceRunAtOnce) {
  Value nodes = Value::array();
  for (const char* id : {"a", "b", "c", "d"}) nodes.push_back(node(id, "#qel-child sleep=3000"));
  set_plan(nodes);
  const auto began = std::chrono::steady_clock::now();
  ToolOutcome outcome = dispatch(R"({"maxParallel":4})");
  EXPECT_EQ(outcome.status, 1u) << outcome.text;
  // One after another they would take 12 s; the bound leaves room for slow
  // starts of an instrumented child.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10500ms);
}

TEST_F(OrchestratorDispatch, AWaveTakesOnlyWhatIsReadyAndFailuresSkipTheirDependants) {
  // Without a plan, dispatch has to fail with advice rather than report an empty wave.
  ToolOutcome outcome = dispatch("{}");
  EXPECT_EQ(outcome.text, "no plan yet: call plan(action=set, nodes=[...]) first");

  // Only a and bad are ready at first. b waits for a, s1 for bad, and s2 for both s1 and a, so s2
  // can be skipped only through s1.
  set_plan(Value::array({node("a", "#qel-child say=ok"), node("bad", "#qel-child exit=2 say=no"),
                         node("b", "t", {{"deps", {"a"}}}), node("s1", "t", {{"deps", {"bad"}}}),
                         node("s2", "t", {{"deps", {"s1", "a"}}})}));
  outcome = dispatch("{}");
  ASSERT_EQ(outcome.status, 1u) << outcome.text;
  // b stays pending although a is now done, because a wave takes what was ready at its start. The
  // failure of bad skips s1, and that skip passes on to s2 even though its other dependency is
  // done.
  EXPECT_EQ(tool_reply(outcome).content,
            "dispatched 2 node(s)\n\n1/5 done\n[x] a done\n[!] bad failed\n[ ] b pending "
            "deps=[a]\n[-] s1 skipped deps=[bad]\n[-] s2 skipped deps=[s1,a]");
  const Value nodes = tool_reply(outcome).details["nodes"];
  EXPECT_EQ(find(nodes, "bad")["result"], "subagent exited with 2 (selection=-):\nno");

  // The second wave consists of b alone, which raises the count from 1 to 2.
  outcome = dispatch("{}");
  EXPECT_EQ(tool_reply(outcome).content.rfind("dispatched 1 node(s)\n\n2/5 done", 0), 0u);

  // With nothing pending the call still succeeds; the failed and skipped nodes are not tried
  // again.
  outcome = dispatch("{}");
  EXPECT_EQ(outcome.status, 1u);
  EXPECT_EQ(tool_reply(outcome).content.rfind("nothing left to dispatch\n\n2/5 done\n", 0), 0u);

  // A skipped node re-armed behind a dependency that stays failed.
  ASSERT_EQ(call("plan", Value{{"action", "update"}, {"reset", {"s1", "s2"}}}).status, 1u);
  // bad is still failed, so s1 is not ready, and s2 waits for s1. Pending nodes without a ready
  // one are an error, unlike the finished plan above.
  outcome = dispatch("{}");
  EXPECT_EQ(outcome.status, 2u);
  EXPECT_EQ(outcome.text,
            "no progress: no pending node is ready (blocked by unmet dependencies): s1, s2");

  // Arguments that are not JSON carry no session: the plan is another session's.
  outcome = dispatch("{not json");
  EXPECT_EQ(outcome.text, "no plan yet: call plan(action=set, nodes=[...]) first");
}

TEST_F(OrchestratorDispatch, StoredResultsAreCutAt2000Bytes) {
  // The three outputs sit around the limit: 2500 bytes are cut, exactly 2000 stay whole, and split
  // has 1999 letters followed by two-byte characters. Byte 2000 falls inside the first of those,
  // so the cut moves back to 1999 rather than leave half a character.
  set_plan(Value::array({node("long", "#qel-child out=2500"), node("exact", "#qel-child out=2000"),
                         node("split", "#qel-child out=1999 say=\xC3\xA9\xC3\xA9")}));
  ToolOutcome outcome = dispatch(R"({"maxParallel":3})");
  ASSERT_EQ(outcome.status, 1u) << outcome.text;
  const Value nodes = tool_reply(outcome).details["nodes"];
  EXPECT_EQ(find(nodes, "long")["result"], std::string(2000, 'a') + kEllipsis);
  EXPECT_EQ(find(nodes, "exact")["result"], std::string(2000, 'a'));
  EXPECT_EQ(find(nodes, "split")["result"], std::string(1999, 'a') + kEllipsis);
}

TEST_F(OrchestratorDispatch, ChildrenInheritTheSessionsSelectionUnlessTheNodeNamesOne) {
  HostOptions options;
  options.execution_context = Value{{"model", {{"provider", "cp"}, {"id", "cm"}}}};
  // The suite's set-up has already loaded the plug-in with default options; this load gives it a
  // host that knows a provider and a model.
  load(options);
  // Naming either field drops the whole inherited pair: own must not receive the model cm, and
  // model must not receive the provider cp.
  set_plan(Value::array({node("inherit", "t"), node("own", "t", {{"provider", "np"}}),
                         node("model", "t", {{"model", "nm"}})}));
  ToolOutcome outcome = dispatch("{}");
  ASSERT_EQ(outcome.status, 1u) << outcome.text;
  const Value nodes = tool_reply(outcome).details["nodes"];
  auto argv_tail = [&](const std::string& id) {
    // For a task without directives the child's output is a JSON report holding its argument list,
    // which the node stores as its result.
    auto report = json::parse(find(nodes, id)["result"].get<std::string>());
    EXPECT_TRUE(report) << id;
    const Value argv = report ? (*report)["argv"] : Value::array();
    // The first four entries come before the selection options and are left out of the comparison.
    return std::vector<std::string>(argv.begin() + 4, argv.end());
  };
  EXPECT_EQ(argv_tail("inherit"), (std::vector<std::string>{"--provider", "cp", "--model", "cm"}));
  EXPECT_EQ(argv_tail("own"), (std::vector<std::string>{"--provider", "np"}));
  EXPECT_EQ(argv_tail("model"), (std::vector<std::string>{"--model", "nm"}));
  size_t lookups = 0;
  // Action 23 is the request for the execution context. Three nodes run here, yet the host may be
  // asked only once.
  for (const auto& action : host_->actions()) lookups += action.action == 23 ? 1 : 0;
  EXPECT_EQ(lookups, 1u) << "one look-up per dispatch call";
}

TEST_F(OrchestratorDispatch, EachAcceptanceEnding) {
  TempDir dir("qel-orch-accept");
  const std::string made = (dir / "made.txt").string();
  const std::string never = (dir / "never-run").string();
  struct Case {
    std::string id;
    std::string task;
    Value checks;
    std::string status;
    std::string result;
  };
  // A node is checked in a fixed order: the child's exit, then expectFile, then verify, and the
  // first failure ends it. A failed check puts its message before "---" and the child's output; a
  // failed run stores the exit error alone. For verify, stderr is quoted if it is not blank,
  // otherwise stdout, trimmed either way, so a silent command leaves nothing after the colon.
  const std::vector<Case> cases = {
      {"missing",
       "#qel-child say=ok",
       {{"expectFile", "no/such/file.txt"}, {"verify", "touch " + never}},
       "failed",
       "expected file was not produced: no/such/file.txt\n---\nok"},
      {"directory", "#qel-child say=ok", {{"expectFile", dir.path().string()}}, "done", "ok"},
      {"produced", "#qel-child touch=" + made + " say=ok", {{"expectFile", made}}, "done", "ok"},
      {"silent exit 3",
       "#qel-child say=ok",
       {{"verify", "exit 3"}},
       "failed",
       "verification command failed: exit 3: \n---\nok"},
      {"stderr wins",
       "#qel-child say=ok",
       {{"verify", "echo out; echo '  err  ' >&2; exit 1"}},
       "failed",
       "verification command failed: echo out; echo '  err  ' >&2; exit 1: err\n---\nok"},
      {"blank stderr",
       "#qel-child say=ok",
       {{"verify", "echo ' out '; echo ' ' >&2; exit 1"}},
       "failed",
       "verification command failed: echo ' out '; echo ' ' >&2; exit 1: out\n---\nok"},
      {"exit 0 with noise",
       "#qel-child say=ok",
       {{"verify", "echo problem >&2; exit 0"}},
       "done",
       "ok"},
      {"quotes reach the shell",
       "#qel-child say=ok",
       {{"verify", R"(test "a b" = "a b" && printf '"q"' >&2 && exit 4)"}},
       "failed",
       R"(verification command failed: test "a b" = "a b" && printf '"q"' >&2 && exit 4: "q")"
       "\n---\nok"},
      {"failed run is not checked",
       "#qel-child say=no exit=1",
       {{"expectFile", "absent"}, {"verify", "touch " + never}},
       "failed",
       "subagent exited with 1 (selection=-):\nno"},
  };
  Value nodes = Value::array();
  for (const Case& c : cases) nodes.push_back(node(c.id, c.task, c.checks));
  set_plan(nodes);
  // A limit of 16 holds all nine cases, so they run in one slice.
  ToolOutcome outcome = dispatch(R"({"maxParallel":16})");
  ASSERT_EQ(outcome.status, 1u) << outcome.text;
  const Value shown = tool_reply(outcome).details["nodes"];
  for (const Case& c : cases) {
    EXPECT_EQ(find(shown, c.id)["status"], c.status) << c.id;
    EXPECT_EQ(find(shown, c.id)["result"], c.result) << c.id;
  }
  // Two cases would create this file from their verify command: one whose expected file is missing
  // and one whose child failed.
  EXPECT_FALSE(std::filesystem::exists(never)) << "a verify ran after a failed check or run";
}

TEST_F(OrchestratorDispatch, AVerifyCommandPastItsBudgetIsKilled) {
  // Ten seconds is the smallest timeout the schema allows, so the test lasts at least that long.
  // The child ends at once, and the budget that runs out is the separate one of the verify
  // command.
  set_plan(Value::array(
      {node("slow", "#qel-child say=ok", {{"verify", "sleep 30"}, {"timeoutSeconds", 10}})}));
  ToolOutcome outcome = dispatch("{}");
  ASSERT_EQ(outcome.status, 1u) << outcome.text;
  EXPECT_EQ(find(tool_reply(outcome).details["nodes"], "slow")["result"],
            "verification timed out after 10s\n---\nok");
}

// The descendants let go of the verify's output, which the run would
// otherwise wait for.
TEST_F(OrchestratorDispatch, NothingAVerifyCommandStartedOutlivesIt) {
  TempDir dir("qel-orch-escapees");
  // The parentheses make the redirection cover the whole script, including whatever it leaves in
  // the background.
  const std::string verify =
      "(" + harness::escapees_script(dir.path().string()) + ") >/dev/null 2>&1";
  set_plan(Value::array({node("v", "#qel-child say=ok", {{"verify", verify}})}));
  ToolOutcome outcome = dispatch("{}");
  ASSERT_EQ(outcome.status, 1u) << outcome.text;
  const std::vector<pid_t> escapees = harness::testing::read_escapees(dir.path());
  // A value of zero or less names no single process, so the ids are checked before asking whether
  // they are gone.
  for (pid_t pid : escapees) ASSERT_GT(pid, 0);
  EXPECT_TRUE(harness::testing::all_gone(escapees));
}

TEST_F(OrchestratorDispatch, CancelDuringAWave) {
  TempDir dir("qel-orch-cancel");
  struct Case {
    const char* name;
    std::string arguments;
    Value nodes;
    std::string cancel_after;  // the progress line that starts the slice to cancel
    std::string summary;
    std::map<std::string, std::pair<std::string, Value>> expected;  // status, result
  };
  // In the first case the cancel hits b's slice: a keeps its result, b fails, and c never starts,
  // so it stays pending with a null result and is not counted. In the second, v and f have
  // finished their children when the cancel comes, but the slice is still waiting for slow. The
  // verify of v then fails as cancelled, while the file check of f needs no process and still
  // passes.
  const std::vector<Case> cases = {
      {"between slices",
       R"({"maxParallel":1})",
       Value::array({node("a", "#qel-child say=A"), node("b", "#qel-child sleep=30000"),
                     node("c", "#qel-child say=C")}),
       "[dispatch] running 1 node(s): b",
       "dispatched 2 node(s)",
       {{"a", {"done", "A"}},
        {"b", {"failed", "subagent cancelled"}},
        {"c", {"pending", nullptr}}}},
      {"checks after a cancel",
       R"({"maxParallel":3})",
       Value::array({node("v", "#qel-child say=ok", {{"verify", "true"}}),
                     node("f", "#qel-child say=ok", {{"expectFile", dir.path().string()}}),
                     node("slow", "#qel-child sleep=30000")}),
       "[dispatch] running 3 node(s): v, f, slow",
       "dispatched 3 node(s)",
       {{"v", {"failed", "cancelled\n---\nok"}},
        {"f", {"done", "ok"}},
        {"slow", {"failed", "subagent cancelled"}}}},
  };
  for (const Case& c : cases) {
    set_plan(c.nodes);
    CallContext context;
    uint64_t token = 0;
    // The token is known only once the call has started, and the poll callback needs it to cancel
    // that very call.
    context.on_start = [&](uint64_t started) { token = started; };
    bool cancelled = false;
    std::chrono::steady_clock::time_point cancelled_at;
    context.on_poll = [&](const harness::PollOutcome& poll) {
      // Polls without text are dropped before tool_reply parses them, and the flag keeps the
      // cancel from being sent twice.
      if (cancelled || poll.text.empty() || tool_reply(poll).content != c.cancel_after) return;
      std::this_thread::sleep_for(5000ms);  // the quick children of the slice end first
      cancelled = true;
      cancelled_at = std::chrono::steady_clock::now();
      EXPECT_TRUE(host_->cancel("dispatch", token));
    };
    ToolOutcome outcome = call("dispatch", *json::parse(c.arguments), context);
    // If the awaited progress line never came, cancelled_at was never set and the time check below
    // would mean nothing.
    ASSERT_TRUE(cancelled) << c.name;
    // The sleeping child is ended, not waited for (it sleeps for 30 s).
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s) << c.name;
    // A cancelled wave still succeeds as a call, since it reports what became of its nodes.
    ASSERT_EQ(outcome.status, 1u) << c.name << ": " << outcome.text;
    EXPECT_EQ(tool_reply(outcome).content.rfind(c.summary + "\n\n", 0), 0u) << c.name;
    const Value shown = tool_reply(outcome).details["nodes"];
    for (const auto& [id, expected] : c.expected) {
      EXPECT_EQ(find(shown, id)["status"], expected.first) << c.name << " " << id;
      EXPECT_EQ(find(shown, id)["result"], expected.second) << c.name << " " << id;
    }
  }
}

TEST_F(OrchestratorDispatch, EditsAndASecondDispatchAreRefusedWhileAWaveRuns) {
  set_plan(Value::array(
      {node("slow", "#qel-child sleep=1500 say=late"), node("next", "t", {{"deps", {"slow"}}})}));
  ToolOutcome wave;
  // wave is written by this thread and may be read only after join. Until then the test uses
  // EXPECT, because an ASSERT would return with the thread still joinable, and destroying it would
  // end the program.
  std::thread background([&] { wave = dispatch("{}"); });
  wait_until_running("slow");
  // Looking at the plan is allowed during a wave; only edits and a second dispatch are refused.
  const Value during = shown_nodes();
  EXPECT_EQ(find(during, "slow")["status"], "running");
  EXPECT_EQ(find(during, "next")["status"], "pending");
  ToolOutcome second = dispatch("{}");
  EXPECT_EQ(second.status, 2u);
  EXPECT_EQ(second.text, "dispatch is already running: wait for the current wave to finish");
  ToolOutcome edit = call("plan", Value{{"action", "set"}, {"nodes", {node("x", "t")}}});
  EXPECT_EQ(edit.status, 2u);
  background.join();
  ASSERT_EQ(wave.status, 1u) << wave.text;
  // The refused edit must leave the running wave untouched, so its result is stored as usual.
  EXPECT_EQ(find(tool_reply(wave).details["nodes"], "slow")["result"], "late");
}

TEST_F(OrchestratorDispatch, ASessionChangeMidWaveDiscardsTheResults) {
  set_plan(Value::array({node("slow", "#qel-child sleep=1000")}));
  ToolOutcome wave;
  std::thread background([&] { wave = dispatch("{}"); });
  // The session may change only after the wave has taken its nodes; earlier, dispatch would find
  // no plan and fail with a different error.
  wait_until_running("slow");
  CallContext other;
  other.session_id = "another-session";
  EXPECT_TRUE(shown_nodes(other).empty()) << "another session's call clears the plan";
  background.join();
  // The child itself ends normally, but its result belongs to a plan that no longer exists, so the
  // whole call fails.
  EXPECT_EQ(wave.status, 2u);
  EXPECT_EQ(wave.text, kStale);
}

TEST_F(OrchestratorDispatch, AScriptedWaveCancelledInTheBackground) {
  // The harness's script steps drive the same case a model would: a wave in
  // the background, a look at the plan while it runs, a cancel, the wait.
  const Value script = {
      {"host", {{"plugins", {QEL_ORCHESTRATOR_PATH}}}},
      {"steps",
       {{{"call", "plan"},
         {"arguments",
          {{"action", "set"},
           {"nodes",
            {node("quick", "#qel-child say=ok"), node("slow", "#qel-child sleep=30000"),
             node("after", "t", {{"deps", {"slow"}}})}}}}},
        {{"call", "dispatch"}, {"background", "wave"}},
        {{"sleep", 4000}},
        {{"call", "plan"}, {"arguments", {{"action", "show"}}}},
        {{"cancel", "wave"}},
        {{"wait", "wave"}}}}};
  // Collects the lines that name a tool. Three are expected: the plan being set, the plan being
  // shown, and the background wave, which comes last because it ends only after the cancel.
  std::vector<Value> finals;
  harness::ScriptResult ran = harness::run_script(script, [&](const Value& line) {
    if (line.contains("tool")) finals.push_back(line);
  });
  EXPECT_FALSE(ran.failed);
  EXPECT_EQ(ran.breaches, 0u);
  ASSERT_EQ(finals.size(), 3u);
  EXPECT_EQ(finals[1]["tool"], "plan");
  // The four-second pause in the script gives the wave time to start, so this look at the plan
  // should find slow still running.
  EXPECT_NE(tool_reply(1, finals[1]["result"].dump()).content.find("[~] slow running"),
            std::string::npos)
      << finals[1];
  EXPECT_EQ(finals[2]["tool"], "dispatch");
  ASSERT_EQ(finals[2]["status"], 1) << finals[2];
  // after was never started, so it is missing from the count of two dispatched nodes; the
  // cancelled slow counts as failed and therefore skips it.
  EXPECT_EQ(tool_reply(1, finals[2]["result"].dump()).content,
            "dispatched 2 node(s)\n\n1/3 done\n[x] quick done\n[!] slow failed\n[-] after "
            "skipped deps=[slow]");
}

}  // namespace
}  // namespace qel::orchestrator::testing
