// Hostile scripts against the engine's built-ins: loops over lengths the
// script chose, native steps slow enough to starve the interrupt handler, and
// native recursion over deep values. Each run ends by its deadline (plus a
// second) with a clear status, the host process lives, and the next ordinary
// script runs. They run long in an instrumented build, so they stay out of
// the threaded suite.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codemode_fixture.hpp"

namespace qel::codemode::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using CodemodeHostile = CodemodeTest;

// A value nested 100000 levels deep, built by the script (`r`).
const std::string kDeepObject =
    "let a = {}; const r = a; for (let i = 0; i < 100000; i++) { a.b = {}; a = a.b; }\n";
const std::string kDeepArray = "let r = []; for (let i = 0; i < 100000; i++) r = [r];\n";
// An array of 2**32-1 holes (`h`): no element is ever read or written.
const std::string kHoles = "const h = []; h.length = 2 ** 32 - 1;\n";
const std::string kHuge = "const o = {length: 2 ** 53 - 1};\n";

// Scripts that only a deadline ends. Each would run for minutes or for ever
// in an engine whose native loops do not poll its interrupt handler.
TEST_F(CodemodeHostile, LongNativeLoopsEndAtTheDeadline) {
  const std::vector<std::string> cases = {
      // Array.prototype over an array-like the script sized.
      kHuge + "return Array.prototype.indexOf.call(o, 1);",
      kHuge + "return Array.prototype.lastIndexOf.call(o, 1);",
      kHuge + "return Array.prototype.includes.call(o, 1);",
      kHuge + "return Array.prototype.every.call(o, () => true);",
      kHuge + "return Array.prototype.some.call(o, () => false);",
      kHuge + "Array.prototype.forEach.call(o, () => {});",
      kHuge + "return Array.prototype.reduce.call(o, (x) => x, 0);",
      kHuge + "return Array.prototype.reduceRight.call(o, (x) => x, 0);",
      kHuge + "return Array.prototype.copyWithin.call(o, 0, 1);",
      kHuge + "return Array.prototype.splice.call(o, 0, 1);",
      // The same over an array of holes.
      kHoles + "h.reverse();",
      kHoles + "h.sort();",
      kHoles + "return h.join('').length;",
      kHoles + "return [].concat(h).length;",
      kHoles + "return h.flat().length;",
      kHoles + "return h.slice().length;",
      kHoles + "return h.filter(() => true).length;",
      kHoles + "return JSON.stringify({}, h);",
      // Built-ins whose single call costs in proportion to the heap: the
      // handler alone would only be asked every ten thousand calls.
      "const t = new Uint8Array(1 << 22); for (;;) t.indexOf(1);",
      "const t = new Float64Array(1 << 19); t.fill(1); for (;;) t.lastIndexOf(2);",
      "const s = 'a'.repeat(1 << 22); for (;;) s.indexOf('b');",
      "const a = new Array(1 << 20).fill(0); for (;;) a.includes(1);",
      "let p = {}; for (let i = 0; i < 100000; i++) p = Object.create(p); for (;;) p.missing;",
      // Searches that cost the needle's length at every position.
      "const s = 'a'.repeat(1 << 20); return s.indexOf('a'.repeat(1 << 19) + 'b');",
      "const s = 'a'.repeat(1 << 20); return s.lastIndexOf('a'.repeat(1 << 19) + 'b');",
      "const s = 'a'.repeat(1 << 20); return s.includes('a'.repeat(1 << 19) + 'b');",
      "const s = 'a'.repeat(1 << 20); return s.split('a'.repeat(1 << 19) + 'b').length;",
      "const s = 'a'.repeat(1 << 20); return s.replace('a'.repeat(1 << 19) + 'b', '');",
      // Sorting what fits in the heap, over and over.
      "const t = new Float64Array(1 << 21); for (let i = 0; i < t.length; i++) t[i] = (i * "
      "7919) % 1000003; for (;;) { t.sort(); t.reverse(); }",
      "const a = []; for (let i = 0; i < 300000; i++) a.push((i * 7919) % 1000003); for (;;) { "
      "a.sort(); a.reverse(); }",
      // Catching does not help.
      kHuge + "for (;;) { try { Array.prototype.indexOf.call(o, 1); } catch (e) {} }",
  };
  // Each case waits out its whole deadline, so a few run at once: the
  // deadline is wall time, and each run has its own worker and heap.
  constexpr std::size_t kAtOnce = 4;
  for (std::size_t first = 0; first < cases.size(); first += kAtOnce) {
    std::vector<std::thread> runs;
    for (std::size_t i = first; i < std::min(cases.size(), first + kAtOnce); ++i) {
      runs.emplace_back([this, &code = cases[i]] {
        const auto started = Clock::now();
        Value outcome = run(code, 1000);
        const auto spent = Clock::now() - started;
        EXPECT_EQ(outcome["status"], "timed_out") << code << "\n" << outcome;
        EXPECT_EQ(outcome["error"], "codemode deadline exceeded") << code;
        // Minutes without the limits; a loaded machine may add seconds.
        EXPECT_LT(spent, 5s) << code;
      });
    }
    for (std::thread& thread : runs) thread.join();
  }
  expect_host_goes_on();
}

// Loops that allocate as they go end at the deadline or at the heap budget,
// whichever comes first.
TEST_F(CodemodeHostile, AllocatingNativeLoopsEndAtALimit) {
  const std::vector<std::string> cases = {
      "return Array.from({length: 2 ** 32 - 1}).length;",
      kHuge + "Array.prototype.fill.call(o, 0);",
      kHoles + "return String(h).length;",
      kHoles + "return JSON.stringify(h).length;",
      "return String.raw({raw: {length: 2 ** 53 - 1}}).length;",
      "const t = new Uint8Array(1 << 22); for (;;) t.set({length: 1 << 22});",
      "for (;;) JSON.parse('[' + '0,'.repeat(1 << 20) + '0]');",
      "return eval('x = 1;'.repeat(1 << 19));",
      "return new Function('x = 1;'.repeat(1 << 19))();",
  };
  for (const std::string& code : cases) {
    const auto started = Clock::now();
    Value outcome = run(code, 1000);
    const auto spent = Clock::now() - started;
    const std::string error =
        outcome["error"].is_string() ? outcome["error"].get<std::string>() : "";
    EXPECT_TRUE(error == "codemode deadline exceeded" || error == "codemode memory budget exceeded")
        << code << "\n"
        << outcome;
    // Minutes without the limits; a loaded machine may add seconds.
    EXPECT_LT(spent, 5s) << code;
  }
  expect_host_goes_on();
}

// Native recursion over deep values raises the engine's catchable stack
// error instead of running off the worker's stack.
TEST_F(CodemodeHostile, DeepValuesRaiseACatchableStackError) {
  struct Case {
    std::string code;
    Value result;  // what the script answers once it caught the error
    // Where the compiler may turn the recursion into a loop: no error then.
    bool may_not_overflow = false;
  };
  const std::string caught = "try { X; return 'no error'; } catch (e) { return e.message; }";
  auto catching = [&](const std::string& setup, const std::string& expression) {
    std::string body = caught;
    body.replace(body.find('X'), 1, expression);
    return setup + body;
  };
  const std::vector<Case> cases = {
      {catching(kDeepObject, "JSON.stringify(r)"), "stack overflow"},
      {catching(kDeepObject, "JSON.stringify(r, null, 2)"), "stack overflow"},
      {catching(kDeepObject, "print(r)"), "stack overflow"},
      {catching(kDeepObject, "console.error(r)"), "stack overflow"},
      {catching(kDeepObject, "await tools.echo({r})"), "stack overflow"},
      {catching(kDeepArray, "String(r)"), "stack overflow"},
      {catching(kDeepArray, "r.join()"), "stack overflow"},
      {catching(kDeepArray, "r.flat(Infinity)"), "stack overflow"},
      {catching(kDeepArray, "JSON.stringify(r)"), "stack overflow"},
      {catching("const p = {}; let r = []; for (let i = 0; i < 100000; i++) r = new Proxy(r, p);\n",
                "Array.isArray(r)"),
       "stack overflow", true},
      {catching("", "JSON.parse('['.repeat(100000))"), "stack overflow"},
      {catching("", "eval('['.repeat(100000))"), "stack overflow"},
  };
  for (const Case& c : cases) {
    Value outcome = run(c.code, 20000);
    EXPECT_EQ(outcome["status"], "completed") << c.code << "\n" << outcome;
    if (!(c.may_not_overflow && outcome["result"] == "no error")) {
      EXPECT_EQ(outcome["result"], c.result) << c.code;
    }
  }
  expect_host_goes_on();
}

TEST_F(CodemodeHostile, ADeepResultFailsTheRunWithTheStackError) {
  for (const std::string& setup : {kDeepObject, kDeepArray}) {
    Value outcome = run(setup + "return r;", 20000);
    EXPECT_EQ(outcome["status"], "error") << setup;
    EXPECT_EQ(outcome["error"], "stack overflow") << setup;
  }
  expect_host_goes_on();
}

// The compiler meets a refused allocation anywhere in a long source built at
// run time; the run ends with the memory status and the process lives.
TEST_F(CodemodeHostile, CompilingAtTheHeapLimitFailsCleanly) {
  const std::vector<std::string> statements = {
      "if (a) { b(); } else { x = 1; }",
      "switch (v) { default: case 1: w(); }",
      "({a, b} = o); for (;;) break;",
  };
  for (const std::string& statement : statements) {
    Value outcome =
        run("let x, y, a = 0, b = () => 0, c = () => 0, d, e, v = 1, w = () => 0, o = {};\n"
            "const unit = " +
                json::write(statement) +
                "; let n = 1 << 16; for (;;) { eval(unit.repeat(n)); n *= 2; }",
            120000);
    EXPECT_EQ(outcome["status"], "error") << statement << "\n" << outcome;
    EXPECT_EQ(outcome["error"], "codemode memory budget exceeded") << statement;
  }
  expect_host_goes_on();
}

// The engine's big-number library cannot be interrupted: BigInt results
// beyond a million bits are refused before they are computed.
TEST_F(CodemodeHostile, HugeBigIntResultsAreRefused) {
  Value outcome = run(R"(
    const x = 3n ** 600000n;
    const attempts = [
      () => 3n ** 100000000n,
      () => 7n ** (2n ** 40n),
      () => 1n << 2000000n,
      () => x * x,
      () => BigInt('9'.repeat(2000000)),
      () => BigInt.asUintN(1 << 24, -1n),
    ];
    const caught = attempts.map((f) => { try { f(); return 'no error'; } catch (e) { return e.message; } });
    return {caught, fine: String(2n ** 64n - 1n), bits: x.toString(16).length};
  )",
                      20000);
  EXPECT_EQ(outcome["status"], "completed") << outcome;
  EXPECT_EQ(outcome["result"]["caught"],
            Value::array({"integer overflow", "integer overflow", "integer overflow",
                          "integer overflow", "integer overflow", "integer overflow"}));
  EXPECT_EQ(outcome["result"]["fine"], "18446744073709551615");
  EXPECT_EQ(outcome["result"]["bits"], 237745);  // 3**600000 has 950978 bits
  expect_host_goes_on();
}

// The ids of this process's threads.
std::set<std::string> process_threads() {
  std::set<std::string> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    }
    closedir(tasks);
  }
  return ids;
}

// The threads that run now and did not in `before`: a thread of an earlier
// test that ends meanwhile cannot hide one that stays.
std::vector<std::string> threads_since(const std::set<std::string>& before) {
  std::vector<std::string> added;
  for (const std::string& id : process_threads()) {
    if (!before.contains(id)) added.push_back(id);
  }
  return added;
}

Value runaway_arguments(const ToolProgramHost& service) {
  return {{"code", "return Array.prototype.indexOf.call({length: 2 ** 53 - 1}, 1);"},
          {"timeoutMs", 120000},
          {"__qel", {{"runtimeHandle", 91}, {"runtimeKey", service.runtime_key}}}};
}

TEST_F(CodemodeHostile, ACancelledRunawayAnswersWithinASecond) {
  auto token = host_->start("codemode", json::write(runaway_arguments(service)));
  ASSERT_TRUE(token.ok());
  while (service.requests().size() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // into the engine's loop
  const auto cancelled = Clock::now();
  ASSERT_TRUE(host_->cancel("codemode", *token).ok());
  harness::PollOutcome poll;
  do {
    poll = *host_->poll("codemode", *token);
    if (poll.status == 0) std::this_thread::sleep_for(1ms);
  } while (poll.status == 0 && Clock::now() - cancelled < 10s);
  EXPECT_LT(Clock::now() - cancelled, 1s);
  ASSERT_EQ(poll.status, 1u) << poll.text;
  Value outcome = json::parse(poll.text)->at("result").at("details");
  EXPECT_EQ(outcome["status"], "cancelled");
  ASSERT_TRUE(host_->release("codemode", *token).ok());
  expect_host_goes_on();
}

TEST_F(CodemodeHostile, AReleasedRunawayWorkerEndsWithinASecond) {
  expect_host_goes_on();  // every thread the harness keeps is up
  const std::set<std::string> before = process_threads();
  auto token = host_->start("codemode", json::write(runaway_arguments(service)));
  ASSERT_TRUE(token.ok());
  while (service.requests().size() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  const auto released = Clock::now();
  ASSERT_TRUE(host_->release("codemode", *token).ok());
  while (!threads_since(before).empty() && Clock::now() - released < 10s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(Clock::now() - released, 1s);
  EXPECT_EQ(threads_since(before), std::vector<std::string>());
  expect_host_goes_on();
}

}  // namespace
}  // namespace qel::codemode::testing
