// The plan tool through the real entry: reading nodes, validation, the
// rendering and JSON of the graph, updates and the session guard.
#include "child_run_support.hpp"
#include "orchestrator_fixture.hpp"

namespace qel::orchestrator::testing {
namespace {

// Bad JSON is recorded as a failure and yields a null Value, so the caller goes on without
// dereferencing an error.
Value parse(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : Value();
}

// The helpers send the same session id throughout a test, so the graph set by one call is still
// there for the next.
class OrchestratorPlan : public OrchestratorTest {
 protected:
  Answer plan(const Value& arguments) { return ask("plan", arguments, test_session()); }
  Answer set(const char* nodes) { return plan(Value{{"action", "set"}, {"nodes", parse(nodes)}}); }
  // The edits must be a JSON object, because the action is added to it as one more key.
  Answer update(const char* edits) {
    Value arguments = parse(edits);
    arguments["action"] = "update";
    return plan(arguments);
  }
  // Sends no action at all, which the tool reads as show.
  Answer show() { return plan(Value::object()); }
};

// Each row must fail with exactly this message, so the table also fixes which check wins when a
// list has several faults.
TEST_F(OrchestratorPlan, NodeAndListErrors) {
  // One byte over the limit of 20000.
  const std::string long_task(20001, 'x');
  // Escaped for the JSON text: a tab before, an ideographic space and a line feed after.
  const std::string padded = R"( \t)" + std::string(20000, 'y') + R"(\u3000\n)";
  struct Case {
    std::string nodes;
    const char* error;
  };
  // Duplicate ids are reported before unknown dependencies: the row with both "zz" and a second
  // `a` names the duplicate. The cycle message lists the nodes that cannot be ordered, so c, which
  // merely depends on the loop of a and b, is named while the free node d is not. In the last row
  // the padded task is 20000 bytes once trimmed and passes, which shows in the error coming from
  // the second node instead.
  const Case cases[] = {
      {"null", "`nodes` must be an array"},
      {R"({"id":"a","task":"t"})", "`nodes` must be an array"},
      {"[]", "`nodes` must contain at least one node"},
      {"[5]", "every node needs a non-empty `id`"},
      {R"([{"task":"t"}])", "every node needs a non-empty `id`"},
      {R"([{"id":" \u00a0 ","task":"t"}])", "every node needs a non-empty `id`"},
      {R"([{"id":7,"task":"t"}])", "every node needs a non-empty `id`"},
      {R"([{"id":" a\u2003","task":"  "}])", "node `a` needs a non-empty `task`"},
      {R"([{"id":"a"}])", "node `a` needs a non-empty `task`"},
      {R"([{"id":"a","task":")" + long_task + R"("}])", "node `a` task exceeds 20000 bytes"},
      {R"([{"id":"a","task":"t","deps":"b"}])", "node `a` deps must be an array of strings"},
      {R"([{"id":"a","task":"t","deps":null}])", "node `a` deps must be an array of strings"},
      {R"([{"id":"a","task":"t","deps":["b",""]}])",
       "node `a` deps must contain non-empty strings"},
      {R"([{"id":"a","task":"t","deps":[1]}])", "node `a` deps must contain non-empty strings"},
      {R"([{"id":"a","task":"t","deps":[null]}])", "node `a` deps must contain non-empty strings"},
      {R"([{"id":"a","task":"t"},{"id":" a ","task":"u"}])", "duplicate node id `a`"},
      {R"([{"id":"a","task":"t","deps":["zz"]},{"id":"a","task":"u"}])", "duplicate node id `a`"},
      {R"([{"id":"a","task":"t"},{"id":"b","task":"t","deps":["a","c"]}])",
       "node `b` depends on unknown `c`"},
      {R"([{"id":"a","task":"t","deps":["a"]}])", "cycle detected among: a"},
      {R"([{"id":"d","task":"t"},{"id":"a","task":"t","deps":["b"]},)"
       R"({"id":"b","task":"t","deps":["a"]},{"id":"c","task":"t","deps":["a"]}])",
       "cycle detected among: a, b, c"},
      {R"([{"id":"ok","task":")" + padded + R"("},{"id":"","task":"t"}])",
       "every node needs a non-empty `id`"},
  };
  // Seeds a graph so that the check after the loop can tell an untouched plan from one that a
  // failed set emptied or replaced.
  ASSERT_EQ(set(R"([{"id":"kept","task":"t"}])").status, 1u);
  for (const Case& c : cases) {
    const Answer answer = set(c.nodes.c_str());
    EXPECT_EQ(answer.status, 2u) << c.nodes;
    // The row with the oversized task would flood the failure message, so only its first 120
    // characters are printed.
    EXPECT_EQ(answer.text, c.error) << c.nodes.substr(0, 120);
  }
  EXPECT_EQ(show().text, "0/1 done\n[ ] kept pending") << "failed sets leave the graph alone";
}

TEST_F(OrchestratorPlan, NodeFieldsAreTrimmedClampedAndDefaulted) {
  // 20003 characters as sent but 20000 after trimming, so it is accepted only if the limit applies
  // to the trimmed text.
  const std::string padded = "  " + std::string(20000, 'y') + " ";
  const std::string nodes =
      R"([{"id":" a ","task":")" + padded +
      R"(","role":" \u2028 ","provider":" p ",)"
      R"("model":5,"expectFile":" out.txt ","verify":"","maxTurns":0,"timeoutSeconds":0,)"
      R"("status":"done","result":"old","extra":1},)"
      R"({"id":"b","task":"t","deps":["a"," a\t","a"],"maxTurns":100,"timeoutSeconds":5000},)"
      R"({"id":"c","task":"t","maxTurns":-3,"timeoutSeconds":12.0},)"
      R"({"id":"d","task":"t","maxTurns":4.0,"timeoutSeconds":"20"},)"
      R"({"id":"e","task":"t","maxTurns":"4","timeoutSeconds":1e2},)"
      R"({"id":"f","task":"t","maxTurns":18446744073709551616,"timeoutSeconds":77}])";
  const Answer answer = set(nodes.c_str());
  ASSERT_EQ(answer.status, 1u) << answer.text;
  const Value& list = answer.details["nodes"];
  ASSERT_EQ(list.size(), 6u);
  const Value& a = list[0];
  EXPECT_EQ(a["id"], "a");
  EXPECT_EQ(a["task"].get<std::string>(), std::string(20000, 'y'));
  // A text field that is blank after trimming, here spaces around U+2028, becomes null, as does
  // one of the wrong type, like model 5.
  EXPECT_EQ(a["role"], nullptr);
  EXPECT_EQ(a["provider"], "p");
  EXPECT_EQ(a["model"], nullptr);
  EXPECT_EQ(a["expectFile"], "out.txt");
  EXPECT_EQ(a["verify"], nullptr);
  // The input claimed "done" with an old result; a set ignores both, so a caller cannot hand in
  // finished nodes.
  EXPECT_EQ(a["status"], "pending");
  EXPECT_EQ(a["result"], nullptr);
  struct Limits {
    uint64_t turns, seconds;
  };
  // In the order a to f. Whole numbers are clamped to 1..32 turns and 10..1800 seconds: 0 and 0
  // give 1 and 10, 100 and 5000 give 32 and 1800. Negatives, strings and numbers written as 12.0,
  // 4.0 or 1e2 are not clamped but fall back to 8 and 300. For f, 18446744073709551616 is 2^64,
  // one more than 64 bits hold, so turns fall back to 8 while 77 seconds is in range and kept.
  const Limits expected[] = {{1, 10}, {32, 1800}, {8, 300}, {8, 300}, {8, 300}, {8, 77}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(list[i]["maxTurns"], expected[i].turns) << list[i]["id"];
    EXPECT_EQ(list[i]["timeoutSeconds"], expected[i].seconds) << list[i]["id"];
  }
  // The three entries are equal once trimmed, and repeats collapse into one.
  EXPECT_EQ(list[1]["deps"], Value::array({"a"}));
}

TEST_F(OrchestratorPlan, NodeJsonHasTwelveKeysInOrder) {
  // test names lint before lint is declared, so dependencies are resolved only after the whole
  // list is read.
  const Answer answer = set(R"([{"id":"build","task":"make it","role":"r","verify":"true"},)"
                            R"({"id":"test","task":"check","deps":["build"," lint ","build"]},)"
                            R"({"id":"lint","task":"l"}])");
  ASSERT_EQ(answer.status, 1u) << answer.text;
  // Compared as written text, not as a Value, so the order of the keys counts too.
  EXPECT_EQ(json::write(answer.details["nodes"][0]),
            R"({"id":"build","task":"make it","deps":[],"role":"r","provider":null,)"
            R"("model":null,"expectFile":null,"verify":"true","maxTurns":8,)"
            R"("timeoutSeconds":300,"status":"pending","result":null})");
  // Nodes are rendered in the order given, not in dependency order: test stays ahead of the lint
  // it waits for.
  EXPECT_EQ(answer.text,
            "0/3 done\n[ ] build pending\n[ ] test pending deps=[build,lint]\n[ ] lint pending");
}

TEST_F(OrchestratorPlan, ShowActionsAndUnknownActions) {
  EXPECT_EQ(show().text, "plan is empty");
  EXPECT_EQ(json::write(show().details), R"({"nodes":[]})");
  ASSERT_EQ(set(R"([{"id":"a","task":"t"}])").status, 1u);
  // An action that is not a string counts as missing and shows the plan.
  for (const Value& action : {Value(nullptr), Value(5), Value("show")}) {
    const Answer answer = plan(Value{{"action", action}});
    EXPECT_EQ(answer.status, 1u) << action;
    EXPECT_EQ(answer.text, "0/1 done\n[ ] a pending") << action;
  }
  // A string action is matched exactly, so capitals and padding make it unknown. The empty nodes
  // array is never looked at, or its own error would appear.
  for (const char* action : {"Set", " set", "delete", ""}) {
    const Answer answer = plan(Value{{"action", action}, {"nodes", Value::array()}});
    EXPECT_EQ(answer.status, 2u);
    EXPECT_EQ(answer.text,
              "unknown plan action `" + std::string(action) + "` (expected set, update, show)");
  }
  // A missing `nodes` has a message of its own; an explicit null gets "must be an array" instead.
  const Answer missing = plan(Value{{"action", "set"}});
  EXPECT_EQ(missing.text, "`nodes` is required for action=set");
  EXPECT_EQ(show().text, "0/1 done\n[ ] a pending");
}

TEST_F(OrchestratorPlan, UpdateErrorsLeaveTheGraphAlone) {
  // A chain in which c depends on b and b on a, so that removing b or pointing a at c each breaks
  // one rule.
  const char* base = R"([{"id":"a","task":"t"},{"id":"b","task":"t","deps":["a"]},)"
                     R"({"id":"c","task":"t","deps":["b"]}])";
  struct Case {
    const char* edits;
    const char* error;
  };
  // Additions are handled before removals: adding b while removing it still reports that b exists.
  // Dependencies are checked on the edited graph, so removing b alone leaves c with an unknown
  // one. An added id is trimmed and also checked against those added before it, hence the error
  // for " x". The id in a `setDeps` entry is matched as sent, so " a " is not found.
  const Case cases[] = {
      {R"({"addNodes":{}})", "`addNodes` must be an array"},
      {R"({"addNodes":[{"id":"x"}]})", "node `x` needs a non-empty `task`"},
      {R"({"addNodes":[{"id":"x","task":"t"},{"id":" x","task":"t"}]})", "node `x` already exists"},
      {R"({"addNodes":[{"id":"b","task":"t"}],"removeIds":["b"]})", "node `b` already exists"},
      {R"({"removeIds":"a"})", "`removeIds` must be an array"},
      {R"({"removeIds":["a",""]})", "`removeIds` must contain non-empty strings"},
      {R"({"removeIds":[3]})", "`removeIds` must contain non-empty strings"},
      {R"({"removeIds":["b"]})", "node `c` depends on unknown `b`"},
      {R"({"setDeps":{"id":"a"}})", "`setDeps` must be an array"},
      {R"({"setDeps":["a"]})", "each `setDeps` entry needs an `id`"},
      {R"({"setDeps":[{"id":1,"deps":[]}]})", "each `setDeps` entry needs an `id`"},
      {R"({"setDeps":[{"id":"a"}]})", "each `setDeps` entry needs a `deps` array"},
      {R"({"setDeps":[{"id":"a","deps":"b"}]})", "each `setDeps` entry needs a `deps` array"},
      {R"({"setDeps":[{"id":"a","deps":[" "]}]})", "`deps` must contain non-empty strings"},
      {R"({"setDeps":[{"id":" a ","deps":[]}]})", "node ` a ` not found"},
      {R"({"setDeps":[{"id":"a","deps":["c"]}]})", "cycle detected among: a, b, c"},
      {R"({"reset":"a"})", "`reset` must be an array"},
      {R"({"reset":[null]})", "`reset` must contain non-empty strings"},
      {R"({"reset":["zz"]})", "node `zz` not found"},
  };
  ASSERT_EQ(set(base).status, 1u);
  const Answer before = show();
  for (const Case& c : cases) {
    const Answer answer = update(c.edits);
    EXPECT_EQ(answer.status, 2u) << c.edits;
    EXPECT_EQ(answer.text, c.error) << c.edits;
  }
  EXPECT_EQ(show().text, before.text);
  // The details hold fields the text leaves out, such as task and limits, so a partial edit would
  // show here.
  EXPECT_EQ(show().details, before.details);
}

TEST_F(OrchestratorPlan, UpdatesApplyInOrder) {
  ASSERT_EQ(set(R"([{"id":"a","task":"t"},{"id":"b","task":"t","deps":["a"]},)"
                R"({"id":"c","task":"t","deps":["b"]}])")
                .status,
            1u);
  // Removing b alone would fail, as c depends on it; this passes because c is pointed at a in the
  // same call and validation sees only the end result. Ids to remove are trimmed, and one that
  // matches nothing is ignored.
  Answer answer = update(R"({"removeIds":[" b ","nobody"],"setDeps":[{"id":"c","deps":["a"]}]})");
  ASSERT_EQ(answer.status, 1u) << answer.text;
  EXPECT_EQ(answer.text, "0/2 done\n[ ] a pending\n[ ] c pending deps=[a]");

  // d can be used by `setDeps` in the call that adds it, since additions come first. The list "
  // d", "a", "d" becomes d, a: trimmed, with the first of each repeat keeping its place. Resetting
  // c, which is still pending, is allowed and leaves it pending.
  answer = update(R"({"addNodes":[{"id":"d","task":"t"}],)"
                  R"("setDeps":[{"id":"c","deps":[" d","a","d"]},{"id":"a","deps":[]}],)"
                  R"("reset":[" c "]})");
  ASSERT_EQ(answer.status, 1u) << answer.text;
  EXPECT_EQ(answer.text, "0/3 done\n[ ] a pending\n[ ] c pending deps=[d,a]\n[ ] d pending");

  answer = update(R"({"addNodes":[]})");
  EXPECT_EQ(answer.status, 1u);
  // Empty edits succeed and return the current plan unchanged.
  EXPECT_EQ(update("{}").text, answer.text);
}

// There is one graph, tied to the last session id seen. A call under another id clears it for good
// instead of setting it aside.
TEST_F(OrchestratorPlan, SessionGuardClearsTheGraph) {
  const Value nodes = parse(R"([{"id":"a","task":"t"}])");
  const Value set_nodes{{"action", "set"}, {"nodes", nodes}};
  const std::string a = test_session() + ".A";
  const std::string b = test_session() + ".B";
  ASSERT_EQ(ask("plan", set_nodes, a).status, 1u);
  EXPECT_EQ(ask("plan", Value::object(), a).text, "0/1 done\n[ ] a pending");
  EXPECT_EQ(ask("plan", Value::object(), b).text, "plan is empty");
  // The visit by session b destroyed the graph, so a finds nothing on its return.
  EXPECT_EQ(ask("plan", Value::object(), a).text, "plan is empty");

  // A blank sessionId counts as none; no id after an id clears too.
  ASSERT_EQ(ask("plan", set_nodes, a).status, 1u);
  EXPECT_EQ(ask_raw("plan", R"({"__qel":{"sessionId":" \t "}})").text, "plan is empty");
  ASSERT_EQ(ask("plan", set_nodes, a).status, 1u);
  // Text that does not parse carries neither a session id nor an action, so it clears the plan and
  // then reads as show.
  EXPECT_EQ(ask_raw("plan", "not json").text, "plan is empty");
  ASSERT_EQ(ask("plan", set_nodes, " " + a + " ").status, 1u);
  EXPECT_EQ(ask("plan", Value::object(), a).text, "0/1 done\n[ ] a pending")
      << "the stored id is trimmed";
}

}  // namespace
}  // namespace qel::orchestrator::testing

namespace qel::orchestrator::testing {
namespace {

// Statuses that only waves make, and what reset does to them.
class OrchestratorPlanAfterWaves : public OrchestratorChildTest {
 protected:
  void SetUp() override {
    OrchestratorChildTest::SetUp();
    load();
  }
  // The calls of this suite pass the same default context, so the session guard sees no change and
  // the graph lasts from one dispatch to the next.
  std::string text(const std::string& tool, const Value& arguments) {
    return answer_of(call(tool, arguments)).text;
  }
  harness::testing::TempDir dir_{"qel-orchestrator-plan"};
};

TEST_F(OrchestratorPlanAfterWaves, ResetRearmsOnlyTheNamedNodesAndSkipsLeaveDoneNodesAlone) {
  const std::string made = (dir_ / "made").string();
  // The file a expects exists from the start, so its first run succeeds; deleting it later makes
  // the same node fail.
  harness::testing::write_file(made, "");
  const Value nodes = Value::array({
      Value{{"id", "a"}, {"task", "#qel-child"}, {"expectFile", made}},
      Value{{"id", "b"}, {"task", "#qel-child"}, {"deps", {"a"}}},
      Value{{"id", "c"}, {"task", "#qel-child exit=3"}},
      Value{{"id", "d"}, {"task", "#qel-child"}, {"deps", {"c"}}},
      Value{{"id", "e"}, {"task", "#qel-child"}, {"deps", {"d"}}},
  });
  ASSERT_EQ(call("plan", Value{{"action", "set"}, {"nodes", nodes}}).status, 1u);
  // One dispatch runs one wave: a and c have no dependencies and run, while b waits for the next
  // call. The failure of c skips d, and through d also e.
  EXPECT_TRUE(text("dispatch", Value::object())
                  .ends_with("1/5 done\n[x] a done\n[ ] b pending deps=[a]\n[!] c failed\n"
                             "[-] d skipped deps=[c]\n[-] e skipped deps=[d]"));
  // Only b is ready now. The skipped nodes do not run, and the failed c is not retried without a
  // reset.
  EXPECT_TRUE(text("dispatch", Value::object()).starts_with("dispatched 1 node(s)\n\n2/5 done"));

  // a fails on its next run; b, already done, stays done.
  std::filesystem::remove(made);
  // Reset trims ids, so " c " matches. It does not spread along dependencies: d and e stay skipped
  // although c is pending again, and the count falls from 2 to 1 because a is no longer done.
  EXPECT_EQ(text("plan", Value{{"action", "update"}, {"reset", {"a", " c "}}}),
            "1/5 done\n[ ] a pending\n[x] b done deps=[a]\n[ ] c pending\n"
            "[-] d skipped deps=[c]\n[-] e skipped deps=[d]");
  const ToolOutcome shown = call("plan", Value::object());
  // Reset also drops the result of the earlier run, not just the status.
  EXPECT_EQ(tool_reply(shown).details["nodes"][0]["result"], nullptr);
  // Both named nodes run again and fail. b keeps its done status although the node it depends on
  // has now failed, since skipping does not touch finished nodes.
  EXPECT_TRUE(text("dispatch", Value::object())
                  .ends_with("1/5 done\n[!] a failed\n[x] b done deps=[a]\n[!] c failed\n"
                             "[-] d skipped deps=[c]\n[-] e skipped deps=[d]"));
}

}  // namespace
}  // namespace qel::orchestrator::testing
