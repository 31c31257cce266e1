// Built-ins whose cost a script chooses through the size of their input, the
// BigInt cap on values made from text, strings that UTF-8 cannot hold, the
// order in which finished tool calls settle, and performance.now(). They
// drive the engine hard, so they stay out of the threaded suite.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codemode_fixture.hpp"

namespace qel::codemode::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using CodemodeBuiltins = CodemodeTest;

// One combining mark of each of 47 classes, highest class first, after a
// starter that composes with none of them. Sorting gathers each class in a
// block, and composing walks back over the blocks before it at every class
// change: most of a second per million marks, in one native call.
const std::string kManyClasses =
    "const marks = '\\u0345\\u035d\\u035c\\u0315\\u0301\\u0316\\u031b\\u0327\\u0f74\\u0f72"
    "\\u0f71\\u0ec8\\u0eb8\\u0e48\\u0e38\\u0c56\\u0c55\\u0711\\u0670\\u0652\\u0651\\u0650"
    "\\u064f\\u064e\\u064d\\u064c\\u064b\\u05c2\\u05c1\\u05bf\\u05bd\\u05bc\\u05bb\\u05b9"
    "\\u05b8\\u05b7\\u05b6\\u05b5\\u05b4\\u05b3\\u05b2\\u05b1\\u05b0\\u094d\\u3099\\u093c"
    "\\u0334';\nconst long = 'x' + marks.repeat(32000);\n";

// Inputs that took seconds each in one native step, quadratic in their size;
// every answer is checked, so a faster but wrong step fails too.
TEST_F(CodemodeBuiltins, ScriptSizedChecksAndSortsAreNotQuadratic) {
  struct Case {
    std::string code;
    Value result;
  };
  const std::vector<Case> cases = {
      // 128 000 marks in one run: the class-220 ones move before the 230 ones,
      // each class keeping its order.
      {"const n = ('a' + '\\u0301\\u0316'.repeat(64000)).normalize('NFD');\n"
       "return [n.length, n.charCodeAt(1), n.charCodeAt(64000), n.charCodeAt(64001), "
       "n.charCodeAt(128000)];",
       Value::array({128001, 0x316, 0x316, 0x301, 0x301})},
      {"return ('e\\u0301\\u0316'.repeat(3) + '\\u1e0b\\u0323').normalize('NFC') === "
       "'\\u00e9\\u0316'.repeat(3) + '\\u1e0d\\u0307';",
       true},
      {"const keys = []; for (let i = 0; i < 160000; i++) keys.push('k' + i);\n"
       "const seen = Reflect.ownKeys(new Proxy({}, {ownKeys: () => keys}));\n"
       "return [seen.length, seen[0], seen[159999]];",
       Value::array({160000, "k0", "k159999"})},
      {"const names = []; for (let i = 0; i < 65535; i++) names.push('p' + i);\n"
       "return (0, eval)('(' + names.join(',') + ') => p65534').length;",
       65535},
  };
  for (const Case& c : cases) {
    const auto started = Clock::now();
    Value outcome = run(c.code, 10000);
    EXPECT_EQ(outcome["status"], "completed") << c.code << "\n" << outcome;
    EXPECT_EQ(outcome["result"], c.result) << c.code;
    // Seconds to minutes when quadratic; a loaded machine may add seconds.
    EXPECT_LT(Clock::now() - started, 5s) << c.code;
  }
}

// The duplicate and invariant checks still refuse what they refused.
TEST_F(CodemodeBuiltins, KeyAndParameterChecksStillRefuse) {
  const std::string caught = "try { X; return 'no error'; } catch (e) { return e.message; }";
  auto catching = [&](const std::string& expression) {
    std::string body = caught;
    body.replace(body.find('X'), 1, expression);
    return body;
  };
  struct Case {
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {catching("Reflect.ownKeys(new Proxy({}, {ownKeys: () => ['a', 'b', 'c', 'b']}))"),
       "proxy: duplicate property"},
      {catching("Reflect.ownKeys(new Proxy({}, {ownKeys: () => ['a', Symbol.iterator, "
                "Symbol.iterator]}))"),
       "proxy: duplicate property"},
      {catching("Reflect.ownKeys(new Proxy(Object.freeze({a: 1, b: 2}), {ownKeys: () => "
                "['a']}))"),
       "proxy: target property must be present in proxy ownKeys"},
      {catching("Reflect.ownKeys(new Proxy(Object.preventExtensions({a: 1}), {ownKeys: () => "
                "['a', 'z']}))"),
       "proxy: property not present in target were returned by non extensible proxy"},
      {"const t = Object.defineProperty({b: 2}, 'a', {value: 1});\n"
       "return Reflect.ownKeys(new Proxy(t, {ownKeys: () => ['b', 'x', 'a']})).join();",
       "b,x,a"},
      {catching("(0, eval)('(a, b, c, b) => 1')"),
       "duplicate argument names not allowed in this context"},
      {catching("(0, eval)('({a}, b, a) => 1')"),
       "duplicate argument names not allowed in this context"},
      {"return (0, eval)('(a, {b}, [c]) => a + b + c')(1, {b: 2}, [3]);", "6"},
  };
  for (const Case& c : cases) {
    Value outcome = run(c.code);
    EXPECT_EQ(outcome["status"], "completed") << c.code << "\n" << outcome;
    EXPECT_EQ(outcome["result"].is_string() ? outcome["result"].get<std::string>()
                                            : json::write(outcome["result"]),
              c.message)
        << c.code;
  }
}

TEST_F(CodemodeBuiltins, ALongNormalizationEndsAtTheDeadline) {
  for (const char* form : {"NFC", "NFKC"}) {
    const auto started = Clock::now();
    Value outcome = run(kManyClasses + "return long.normalize('" + form + "').length;", 300);
    const auto spent = Clock::now() - started;
    EXPECT_EQ(outcome["status"], "timed_out") << form << "\n" << outcome;
    EXPECT_EQ(outcome["error"], "codemode deadline exceeded") << form;
    EXPECT_LT(spent, 300ms + 1s) << form;
  }
  expect_host_goes_on();
}

TEST_F(CodemodeBuiltins, ACancelDuringANormalizationAnswersWithinASecond) {
  Value arguments = {{"code", kManyClasses + "for (;;) long.normalize('NFC');"},
                     {"timeoutMs", 120000},
                     {"__qel", {{"runtimeHandle", 91}, {"runtimeKey", service.runtime_key}}}};
  auto token = host_->start("codemode", json::write(arguments));
  ASSERT_TRUE(token.ok());
  while (service.requests().size() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);  // into a normalization
  const auto cancelled = Clock::now();
  ASSERT_TRUE(host_->cancel("codemode", *token).ok());
  harness::PollOutcome poll;
  do {
    poll = *host_->poll("codemode", *token);
    if (poll.status == 0) std::this_thread::sleep_for(1ms);
  } while (poll.status == 0 && Clock::now() - cancelled < 10s);
  EXPECT_LT(Clock::now() - cancelled, 1s);
  ASSERT_EQ(poll.status, 1u) << poll.text;
  EXPECT_EQ(json::parse(poll.text)->at("result").at("details").at("status"), "cancelled");
  ASSERT_TRUE(host_->release("codemode", *token).ok());
  expect_host_goes_on();
}

// Literals and BigInt() of text are held to the million-bit cap of BigInt
// arithmetic, refused by their digit count before a slow conversion.
TEST_F(CodemodeBuiltins, BigIntsMadeFromTextAreCapped) {
  Value outcome = run(R"(
    const attempts = [
      () => eval('0x' + 'f'.repeat(1 << 20) + 'n'),
      () => eval('1'.repeat(3e6) + 'n'),
      () => eval('0b1' + '0'.repeat(1 << 20) + 'n'),
      () => BigInt('0x' + 'f'.repeat(300000)),
      () => BigInt('-' + '9'.repeat(330000)),
      () => BigInt('0o' + '7'.repeat(400000)),
    ];
    const caught = attempts.map((f) => {
      try { f(); return 'no error'; } catch (e) { return e.name + ': ' + e.message; }
    });
    const widest = eval('0b1' + '0'.repeat((1 << 20) - 1) + 'n');
    return {
      caught,
      widest: widest.toString(16).length,
      zeros: [String(BigInt('0x' + '0'.repeat(500000) + '1f')), String(eval('0x' + '0'.repeat(3e6) + '1n'))],
      plain: [String(BigInt('  -12345678901234567890  ')), String(0x1_fn), String(BigInt('')),
              String(BigInt(' '.repeat(1 << 21) + '12'))],
    };
  )");
  ASSERT_EQ(outcome["status"], "completed") << outcome;
  const std::string refused = "RangeError: integer overflow";
  EXPECT_EQ(outcome["result"]["caught"],
            Value::array({refused, refused, refused, refused, refused, refused}));
  EXPECT_EQ(outcome["result"]["widest"], 262144);  // exactly 2**20 bits
  EXPECT_EQ(outcome["result"]["zeros"], Value::array({"31", "1"}));
  EXPECT_EQ(outcome["result"]["plain"], Value::array({"-12345678901234567890", "31", "0", "12"}));
}

// Strings holding unpaired UTF-16 surrogates leave the engine with each one
// as U+FFFD; a pair stays its character.
TEST_F(CodemodeBuiltins, LoneSurrogatesLeaveTheEngineAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string smile = "\xF0\x9F\x98\x80";
  Value outcome = run(R"(
    print('a\ud800b', {k: '\udc00'});
    console.error('\ud83d\ude00\ud83d');
    const echoed = await tools.echo({s: '\udfff\ud800', [`\ud801`]: 1});
    tools.emit({content: [{type: 'text', text: 'x\ud800'}]});
    return {lone: '\ud800', pair: '\ud83d\ude00', low: 'z\udc00', echoed: echoed.details};
  )");
  ASSERT_EQ(outcome["status"], "completed") << outcome;
  EXPECT_EQ(outcome["result"]["lone"], fffd);
  EXPECT_EQ(outcome["result"]["pair"], smile);
  EXPECT_EQ(outcome["result"]["low"], "z" + fffd);
  EXPECT_EQ(outcome["result"]["echoed"], Value({{"s", fffd + fffd}, {fffd, 1}}));
  ASSERT_EQ(outcome["logs"].size(), 2u);
  EXPECT_EQ(outcome["logs"][0]["text"], "a" + fffd + "b {\"k\":\"\\udc00\"}");
  EXPECT_EQ(outcome["logs"][1]["text"], smile + fffd);

  Value emitted = envelope({{"code", "tools.emit([{type: 'text', text: 'x\\ud800'}]);"}});
  EXPECT_EQ(emitted["result"]["content"][0]["text"], "x" + fffd) << emitted;

  Value thrown = run("throw new Error('bad \\udbff');");
  EXPECT_EQ(thrown["status"], "error");
  EXPECT_EQ(thrown["error"], "bad " + fffd);
}

// Calls that finish in the same step settle the one started last first.
TEST_F(CodemodeBuiltins, FinishedCallsSettleTheLatestStartedFirst) {
  Value outcome = run(R"(
    const first = await Promise.race([tools.echo({n: 1}), tools.echo({n: 2}), tools.echo({n: 3})]);
    const order = [];
    await Promise.all([4, 5, 6].map((n) => tools.echo({n}).then(() => order.push(n))));
    return {first: first.details.n, order};
  )");
  ASSERT_EQ(outcome["status"], "completed") << outcome;
  EXPECT_EQ(outcome["result"]["first"], 3);
  EXPECT_EQ(outcome["result"]["order"], Value::array({6, 5, 4}));

  // One that finishes later loses, whenever it started.
  service.add_tool({"slow", [](const Value&) { return text_result("slow"); }, false, false, 2});
  Value raced = run(R"(
    const winner = await Promise.race([tools.slow({}), tools.echo({n: 7})]);
    return winner.details;
  )");
  EXPECT_EQ(raced["result"], Value({{"n", 7}})) << raced;
}

TEST_F(CodemodeBuiltins, PerformanceNowCountsMillisecondsOfTheRun) {
  Value outcome = run(R"(
    const a = performance.now();
    const until = Date.now() + 30;
    while (Date.now() < until) {}
    const b = performance.now();
    return {kind: typeof a, a, waited: b - a, own: Object.keys(performance)};
  )");
  ASSERT_EQ(outcome["status"], "completed") << outcome;
  EXPECT_EQ(outcome["result"]["kind"], "number");
  EXPECT_GE(outcome["result"]["a"].get<double>(), 0.0);
  EXPECT_LT(outcome["result"]["a"].get<double>(), 10000.0);  // counted from this run's start
  EXPECT_GE(outcome["result"]["waited"].get<double>(), 25.0);
  EXPECT_EQ(outcome["result"]["own"], Value::array());
}

}  // namespace
}  // namespace qel::codemode::testing
