// Scripts run end to end: the script API, tool calls through the host,
// results and the engine's limits against hostile scripts.
#include <chrono>

#include "codemode_fixture.hpp"

namespace qel::codemode::testing {
namespace {

// The built-in echo tool returns its arguments twice, as JSON text in content and as an object in
// details, so the script can read the word back from details and the text from content.
TEST_F(CodemodeTest, RunsAScriptThatCallsAToolAndPrints) {
  Value outcome = run(R"(
    const names = tools.list().map(t => t.name);
    const result = await tools.echo({word: "hi"});
    print("got", result.details.word, 3, {a: 1});
    console.warn(undefined);
    return {names, text: result.content[0].text};
  )");
  EXPECT_EQ(outcome["status"], "completed") << outcome;
  EXPECT_EQ(outcome["error"], nullptr);
  EXPECT_EQ(outcome["result"]["names"], Value::array({"echo"}));
  EXPECT_EQ(outcome["result"]["text"], R"({"word":"hi"})");
  // Both calls write to one log list in call order. The arguments of print are joined with spaces:
  // strings appear bare and the object as JSON.
  EXPECT_EQ(outcome["logs"], Value::parse(R"([{"level":"print","text":"got hi 3 {\"a\":1}"},)"
                                          R"({"level":"warn","text":"undefined"}])"));
  ASSERT_EQ(outcome["calls"].size(), 1u);
  EXPECT_EQ(outcome["calls"][0]["name"], "echo");
  EXPECT_EQ(outcome["calls"][0]["status"], "done");
  EXPECT_EQ(outcome["isError"], false);
  auto starts = service.requests_of("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["arguments"], Value({{"word", "hi"}}));
  EXPECT_EQ(starts[0]["resultMode"], "reference");
  EXPECT_LE(starts[0]["timeoutMs"].get<int64_t>(), 10000);
  // The service keeps a finished call's result until a release_result request names it, so zero
  // shows that the run gave its result back.
  EXPECT_EQ(service.held_results(), 0u);
}

TEST_F(CodemodeTest, ReturnsValuesAsJson) {
  struct Case {
    std::string code;
    Value result;
  };
  // At the top level, undefined and a function become null. Inside an object such members are
  // dropped, while in an array undefined becomes null so that later elements keep their positions.
  const std::vector<Case> cases = {
      {"return;", nullptr},
      {"return () => 1;", nullptr},
      {"return {n: 1, f() {}, u: undefined};", {{"n", 1}}},
      {"return [1, undefined, 2];", Value::array({1, nullptr, 2})},
      {"return 'x'.repeat(3);", "xxx"},
  };
  for (const Case& c : cases) {
    Value outcome = run(c.code);
    EXPECT_EQ(outcome["status"], "completed") << c.code << outcome;
    EXPECT_EQ(outcome["result"], c.result) << c.code;
  }
}

TEST_F(CodemodeTest, ScriptErrorsEndWithTheirText) {
  struct Case {
    std::string code;
    std::string error;
  };
  // The size limit counts JSON text: 1048575 letters plus two quotes make 1048577 bytes, one over
  // 1 MiB. The loop builds 128 nested arrays, which is refused as a result. The '}' in the syntax
  // error does not come from the script, whose text ends at the parenthesis.
  const std::vector<Case> cases = {
      {"throw new Error('boom');", "boom"},
      {"throw 5;", "JavaScript rejected with a non-Error value"},
      {"return (", "unexpected token in expression: '}'"},
      {"const a = {}; a.self = a; return a;", "circular reference"},
      {"await new Promise(() => {});", "pending promise has no runnable jobs or host calls"},
      {"return 'x'.repeat(1048575);", "result exceeds 1 MiB"},
      {"let v = 0; for (let i = 0; i < 128; i++) v = [v]; return v;", "result is not JSON"},
      {"await tools.call('missing', {});", "tool is not in this invocation's effective catalog"},
      {"await tools.call('echo', [1]);", "tool arguments must be an object"},
      {"await tools.call(5, {});", "tool name must be a string"},
      {"await tools.echo({toJSON() { return undefined; }});",
       "Error converting from js 'undefined' into type 'string'"},
  };
  for (const Case& c : cases) {
    Value outcome = run(c.code);
    EXPECT_EQ(outcome["status"], "error") << c.code;
    EXPECT_EQ(outcome["error"], c.error) << c.code;
    EXPECT_EQ(outcome["result"], nullptr);
    EXPECT_EQ(outcome["isError"], true);
  }
  // The service's request record covers all the cases above, so no bad name or argument got as far
  // as a start request.
  EXPECT_TRUE(service.requests_of("start").empty());
}

TEST_F(CodemodeTest, AnOutputOverOneMiBComesBackInTheOverflowForm) {
  // The value itself fits (1 MiB of JSON text); the envelope around it does not.
  Value result = envelope({{"code", "print('kept'); return 'x'.repeat(1048574);"}});
  // 1048574 letters plus two quotes are exactly 1048576 bytes, so the result passes its own limit
  // and only the output around it goes over.
  EXPECT_EQ(result["isError"], true);
  const Value& details = result["result"]["details"];
  EXPECT_EQ(details["status"], "error");
  EXPECT_EQ(details["result"], nullptr);
  EXPECT_EQ(details["error"],
            "encoded codemode output exceeds 1 MiB (including text/structured framing)");
  // The overflow form gives up the result but keeps what the script had logged before.
  EXPECT_EQ(details["logs"][0]["text"], "kept");
  EXPECT_EQ(result["result"]["content"][0]["text"], json::write(details));
}

}  // namespace
}  // namespace qel::codemode::testing
