// What crosses between the engine process and the host through the worker:
// values as deeply nested as a script or a host may make them, the largest
// outcome an honest engine writes, content emitted from a receipt, and a call
// cancelled before its script starts.
#include <sched.h>

#include <string>

#include "codemode_fixture.hpp"

namespace qel::codemode::testing {
namespace {

// JavaScript that builds, as `v`, a value nested `levels` deep.
std::string nested_array(int levels) {
  return "let v = []; for (let i = 1; i < " + std::to_string(levels) + "; i++) v = [v];\n";
}

size_t depth_of(const Value& value) {
  size_t deepest = 0;
  for (const Value& element : value) {
    if (element.is_array() || element.is_object()) deepest = std::max(deepest, depth_of(element));
  }
  return deepest + 1;
}

class CodemodeRelay : public CodemodeTest {
 protected:
  void SetUp() override {
    CodemodeTest::SetUp();
    service.add_tool({"depth", [](const Value& arguments) {
                        return text_result(std::to_string(depth_of(arguments)));
                      }});
  }
};

// 127 levels is what the engine and the host read; the frames between them
// take none of it.
TEST_F(CodemodeRelay, ValuesNested127LevelsDeepCrossTheEngineBoundary) {
  // A result: its envelope is deeper than a reader takes, so it is looked
  // for in the text.
  harness::ToolOutcome returned = call({{"code", nested_array(127) + "return v;"}});
  EXPECT_EQ(returned.status, 1u);
  EXPECT_NE(returned.text.find(R"("status":"completed","result":)" + std::string(127, '[') +
                               std::string(127, ']')),
            std::string::npos)
      << returned.text.substr(0, 300);
  EXPECT_EQ(run(nested_array(128) + "return v;")["error"], "result is not JSON");

  // Arguments: the host reads the request around them.
  Value argued =
      run("let v = {}; for (let i = 1; i < 127; i++) v = {v};\n"
          "return (await tools.depth(v)).content[0].text;");
  EXPECT_EQ(argued["result"], "127") << argued;

  // A host reply.
  Value deep = Value::array();
  for (int i = 1; i < 126; ++i) deep = Value::array({deep});
  service.intercept = [&](const Value& request) -> std::optional<harness::ActionReply> {
    if (request["op"] != "list") return std::nullopt;
    Value reply = list_reply(
        Value::array(
            {{{"name", "echo"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}),
        nullptr);
    reply["note"] = deep;  // 127 levels with the reply's own
    return harness::ActionReply{0, json::write(reply)};
  };
  Value replied = run("return (await tools.echo({a: 1})).details;");
  EXPECT_EQ(replied["status"], "completed") << replied;
  EXPECT_EQ(replied["result"], Value({{"a", 1}}));
}

// The largest frames an honest engine sends: a start with 1 MiB of the
// script's JSON as arguments and an outcome with a result of as much, both
// of floats the engine writes a quarter longer; 64 KiB of log text that is
// all escapes, 128 calls with their entries and 1 MiB of emitted content.
TEST_F(CodemodeRelay, TheLargestHonestFramesArePassedOn) {
  Value started = run(R"(
    const numbers = new Array(209710).fill(1e-7);
    return (await tools.depth({numbers})).content[0].text;
  )",
                      60000);
  EXPECT_EQ(started["result"], "2") << started.dump().substr(0, 300);

  Value outcome = run(R"(
    for (let i = 0; i < 128; i++) await tools.echo({});
    for (let i = 0; i < 255; i++) print('\u0001'.repeat(256));
    tools.emit([{type: 'text', text: 'e'.repeat(1048000)}]);
    return new Array(209715).fill(1e-7);
  )",
                      60000);
  // Larger than a tool result may be: the result says so, in place of the
  // protocol's text.
  EXPECT_EQ(outcome["status"], "error") << outcome.dump().substr(0, 300);
  EXPECT_EQ(outcome["error"],
            "encoded codemode output exceeds 1 MiB (including text/structured framing)");
}

TEST_F(CodemodeRelay, AReceiptIsEmittedWithoutBeingRead) {
  service.add_tool(
      {"big", [](const Value&) {
         return Value{
             {"content", Value::array({{{"type", "text"}, {"text", std::string(1100000, 'b')}},
                                       {{"type", "text"}, {"text", "tail"}}})}};
       }});
  Value result = envelope({{"code",
                            "const r = await tools.big({}); tools.emit(r); "
                            "tools.emit(r, [1]); return 1;"}});
  const Value reference = {{"version", 1}, {"id", "req-1"}};
  EXPECT_EQ(result["contentParts"],
            Value::array({{{"reference", reference}, {"indices", nullptr}},
                          {{"reference", reference}, {"indices", Value::array({1})}}}))
      << result;
  EXPECT_EQ(service.requests_of("measure_result_content").size(), 2u);
  EXPECT_TRUE(service.requests_of("read_result").empty());
  EXPECT_EQ(service.held_results(), 1u);  // handed over to the host
}

// A cancel that comes before the worker has begun asks the host nothing.
// The test thread runs alone on one processor while it starts and cancels a
// call, so the new worker mostly begins only once the cancel is there; a
// worker that began first may ask and even finish, but one that did not
// asks nothing (where each used to send the catalog handshake).
TEST_F(CodemodeRelay, ACallCancelledBeforeItsScriptStartsAsksTheHostNothing) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  Value arguments = {{"code", "return 1;"},
                     {"__qel", {{"runtimeHandle", 5}, {"runtimeKey", service.runtime_key}}}};
  int unasked = 0;
  for (int i = 0; i < 20; ++i) {
    const size_t asked = service.requests().size();
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    auto token = host_->start("codemode", json::write(arguments));
    ASSERT_TRUE(token.ok());
    ASSERT_TRUE(host_->cancel("codemode", *token).ok());
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    harness::PollOutcome poll;
    do {
      poll = *host_->poll("codemode", *token);
    } while (poll.status == 0);
    ASSERT_EQ(poll.status, 1u);
    ASSERT_TRUE(host_->release("codemode", *token).ok());
    if (service.requests().size() != asked) continue;
    ++unasked;
    EXPECT_EQ(json::parse(poll.text)->at("result").at("details").at("status"), "cancelled");
  }
  EXPECT_GT(unasked, 0);
}

}  // namespace
}  // namespace qel::codemode::testing
