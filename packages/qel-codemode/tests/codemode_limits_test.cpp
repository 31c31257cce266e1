// Hostile scripts and the engine's limits: each gets a clear status and
// text, and the host goes on serving the next call.
#include <chrono>
#include <thread>

#include "codemode_fixture.hpp"

namespace qel::codemode::testing {
namespace {

using namespace std::chrono_literals;

using CodemodeLimits = CodemodeTest;

// Covers three ways to spin: a bare loop, a loop inside a catch that starts over, and a loop
// entered after an await. If the deadline reached the script as an ordinary exception, the second
// script would swallow it and loop again, so timed_out there shows that a catch cannot hold it
// back.
TEST_F(CodemodeLimits, TheDeadlineStopsABusyLoopEvenWhenItCatches) {
  for (const char* code : {"while (true) {}", "for (;;) { try { while (true) {} } catch (e) {} }",
                           "await null; while (true) {}"}) {
    const auto started = std::chrono::steady_clock::now();
    Value outcome = run(code, 200);
    const auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome["status"], "timed_out") << code;
    EXPECT_EQ(outcome["error"], "codemode deadline exceeded");
    // Ten times the 200 given to run: wide enough for a slow machine, yet it still tells a stopped
    // loop from one that runs on.
    EXPECT_LT(spent, 2s) << code;
  }
  expect_host_goes_on();
}

TEST_F(CodemodeLimits, TheReservedGlobalsCannotBeReplaced) {
  // An attempt yields false when it succeeds, is silently ignored, or throws something other than
  // a TypeError, so each of the seven must be refused loudly. The built-ins replaced after that
  // are not reserved, and assigning to them is allowed.
  Value outcome = run(R"(
    const attempts = [
      () => { tools = 1; },
      () => { print = null; },
      () => { console.log = null; },
      () => { tools.extra = 1; },
      () => { tools.echo = null; },
      () => { delete globalThis.tools; },
      () => { Object.defineProperty(globalThis, 'tools', {value: 1}); },
    ];
    const failed = attempts.map(f => { try { f(); return false; } catch (e) { return e instanceof TypeError; } });
    JSON.stringify = () => '{"forged":true}';
    JSON.parse = () => ({forged: true});
    Array.prototype.push = () => { throw new Error('hijacked'); };
    const echoed = await tools.echo({n: 1});
    return {failed, echoed: echoed.details};
  )");
  EXPECT_EQ(outcome["status"], "completed") << outcome;
  EXPECT_EQ(outcome["result"]["failed"], Value::array({true, true, true, true, true, true, true}));
  // With the script's JSON.parse in use this would be {forged: true}, and its Array.prototype.push
  // would have thrown. Tool calls therefore do not depend on built-ins a script can replace.
  EXPECT_EQ(outcome["result"]["echoed"], Value({{"n", 1}}));
}

TEST_F(CodemodeLimits, RegularExpressionsAreUnavailable) {
  Value literal = run("return /a+/.test('aaa');");
  EXPECT_EQ(literal["status"], "error");
  EXPECT_EQ(literal["error"], "RegExp are not supported");
  Value constructed = run("return new RegExp('a+');");
  EXPECT_EQ(constructed["status"], "error");
  EXPECT_NE(constructed["error"].get<std::string>().find("RegExp"), std::string::npos);
  // String patterns still work without RegExp: split gives a and b, and concat adds x+y as the
  // third element.
  Value plain = run("return 'a,b'.split(',').concat('x-y'.replace('-', '+'));");
  EXPECT_EQ(plain["result"], Value::array({"a", "b", "x+y"}));
}

TEST_F(CodemodeLimits, CodeWithANulByteNeverRuns) {
  // The length is given because a string built from the literal alone would end at the nul and
  // hold valid code. "return 1;" is 9 characters, so the nul is the tenth.
  Value outcome = run(std::string("return 1;\0", 10));
  EXPECT_EQ(outcome["status"], "error");
  EXPECT_EQ(
      outcome["error"],
      "String contained internal null bytes: nul byte found in provided data at position: 43");
}

TEST_F(CodemodeLimits, TheCallBudgetIsLatchedAndPendingCallsAreCancelled) {
  service.add_tool(
      {"slow", [](const Value&) { return text_result("late"); }, false, false, 1000000});
  // The eight calls are left without an await so that all are active when the ninth is made. The
  // script catches the refusal and tries to go on, but the error is latched and decides the
  // outcome.
  Value outcome = run(R"(
    const calls = [];
    for (let i = 0; i < 8; i++) calls.push(tools.slow({i}));
    let caught = '';
    try { await tools.slow({i: 8}); } catch (e) { caught = e.message; }
    print(caught);
    return 'went on';
  )");
  EXPECT_EQ(outcome["status"], "error");
  EXPECT_EQ(outcome["error"], "tool call budget exceeded (128 total / 8 active)");
  EXPECT_TRUE(outcome["logs"].empty());  // print after the latch throws too
  // The refused ninth call gets neither an entry here nor a start request. The eight that did
  // start are each matched by one cancel and one dispose.
  ASSERT_EQ(outcome["calls"].size(), 8u);
  for (const Value& call : outcome["calls"]) EXPECT_EQ(call["status"], "cancelled");
  EXPECT_EQ(service.requests_of("start").size(), 8u);
  EXPECT_EQ(service.requests_of("cancel").size(), 8u);
  EXPECT_EQ(service.requests_of("dispose").size(), 8u);
  expect_host_goes_on();
}

TEST_F(CodemodeLimits, OneHundredTwentyNinthCallIsRefusedEvenWhenNoneIsPending) {
  // Each call is awaited before the next, so at most one is active and only the total can run out:
  // i from 0 to 127 makes 128 calls, and i = 128 is the one refused. The longer time limit keeps
  // the deadline from ending the run first.
  Value outcome = run(R"(
    for (let i = 0; i < 128; i++) await tools.echo({i});
    try { await tools.echo({i: 128}); } catch (e) { return e.message; }
  )",
                      60000);
  EXPECT_EQ(outcome["status"], "error");
  EXPECT_EQ(outcome["error"], "tool call budget exceeded (128 total / 8 active)");
  EXPECT_EQ(outcome["calls"].size(), 128u);
}

TEST_F(CodemodeLimits, LogsAreBounded) {
  // The prints for 0 to 255 fill the 256 entries and the one for 256 goes over. The catch does not
  // undo the error, but the entries already logged stay in the outcome.
  Value outcome = run("for (let i = 0; i < 257; i++) { try { print(i); } catch (e) {} }");
  EXPECT_EQ(outcome["status"], "error");
  EXPECT_EQ(outcome["error"], "log budget exceeded (256 entries / 64 KiB)");
  EXPECT_EQ(outcome["logs"].size(), 256u);
  // 65536 characters are exactly 64 KiB, so the byte limit is passed with only two entries.
  Value bytes = run("print('x'.repeat(65536)); print('y');");
  EXPECT_EQ(bytes["error"], "log budget exceeded (256 entries / 64 KiB)");
}

TEST_F(CodemodeLimits, CancelStopsARunningScriptAndItsCalls) {
  service.add_tool(
      {"slow", [](const Value&) { return text_result("late"); }, false, false, 1000000});
  Value arguments = {{"code", "await tools.slow({}); return 1;"},
                     {"timeoutMs", 60000},
                     {"__qel", {{"runtimeHandle", 77}, {"runtimeKey", service.runtime_key}}}};
  auto token = host_->start("codemode", json::write(arguments));
  ASSERT_TRUE(token.ok());
  while (service.requests_of("poll").empty()) std::this_thread::sleep_for(1ms);
  // A poll has reached the service by now, so the script is waiting for its tool and the cancel
  // meets a pending call, not a run that has yet to begin.
  ASSERT_TRUE(host_->cancel("codemode", *token).ok());
  harness::PollOutcome poll;
  do {
    poll = *host_->poll("codemode", *token);
  } while (poll.status == 0);
  ASSERT_EQ(poll.status, 1u);
  Value outcome = json::parse(poll.text)->at("result").at("details");
  EXPECT_EQ(outcome["status"], "cancelled");
  EXPECT_EQ(outcome["error"], "codemode cancelled");
  EXPECT_EQ(outcome["calls"][0]["status"], "cancelled");
  EXPECT_EQ(service.requests_of("cancel").size(), 1u);
  ASSERT_TRUE(host_->release("codemode", *token).ok());
}

// Release of a script waiting for a tool: the run's cancel of that call
// and whatever else it tells the host are made before release returns, and
// nothing comes after it (the host may free the invocation by then).
TEST_F(CodemodeLimits, ReleaseOfARunningScriptReturnsOnceItsWorkHasEnded) {
  service.add_tool(
      {"slow", [](const Value&) { return text_result("late"); }, false, false, 1000000});
  // The limit is far longer than the test takes, so it is the release that ends the run and not
  // the deadline.
  Value arguments = {{"code", "await tools.slow({}); return 1;"},
                     {"timeoutMs", 120000},
                     {"__qel", {{"runtimeHandle", 78}, {"runtimeKey", service.runtime_key}}}};
  auto token = host_->start("codemode", json::write(arguments));
  ASSERT_TRUE(token.ok());
  while (service.requests_of("poll").empty()) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(host_->release("codemode", *token).ok());
  const size_t told = service.requests().size();
  EXPECT_EQ(service.requests_of("cancel").size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.requests().size(), told);
  // Release also retires the token: a later poll is still answered, but with this text.
  EXPECT_EQ(host_->poll("codemode", *token)->text, "invalid codemode handle");
}

}  // namespace
}  // namespace qel::codemode::testing
