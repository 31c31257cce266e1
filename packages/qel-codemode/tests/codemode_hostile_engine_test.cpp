// An engine process that native code has taken over, seen by its worker:
// the test build's "wire" probe writes the channel itself (see
// src/program/wire_probes.hpp). The worker refuses what no honest engine
// sends (a frame too large for its kind, a request or outcome of another
// shape, an id the host did not give this run, a budget passed) by ending
// the run at once and cleaning up what the host holds, keeps its memory to
// one frame whatever the engine's writes look like, and passes honest
// frames on.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codemode_fixture.hpp"
#include "probes_fixture.hpp"
#include "sanitizer_runtime.hpp"
#include "wire_probe_steps.hpp"

namespace qel::codemode::testing {
namespace {

using namespace std::chrono_literals;

using CodemodeHostileEngine = CodemodeProbesTest;

// Each row ends its run with the protocol text long before its deadline,
// and the engine is gone.
TEST_F(CodemodeHostileEngine, FramesNoHonestEngineSendsEndTheRunAtOnce) {
  const std::vector<std::pair<std::string, Value>> cases = {
      // Too large for its kind, refused from the header alone.
      {"oversize request", {{{"oversize", "h"}}, kWait}},
      {"oversize log entry", {{{"oversize", "l"}}, kWait}},
      {"oversize memory notice", {{{"oversize", "m"}}, kWait}},
      {"oversize outcome", {{{"oversize", "o"}}, kWait}},
      // Kinds the engine never sends.
      {"unknown kind", {{{"frame", "x"}, {"json", true}}, kWait}},
      {"worker's kind", {{{"frame", "r"}, {"json", Value::object()}}, kWait}},
      // Frames of no honest shape.
      {"request not JSON", {{{"frame", "h"}, {"text", "{\"op\":"}}, kWait}},
      {"request too deep",
       {{{"frame", "h"},
         {"text", R"({"op":"list","offset":0,"limit":1,"x":)" + std::string(128, '[') +
                      std::string(128, ']') + "}"}},
        kWait}},
      // Within its kind's bytes, but more values than a text of an honest
      // request's size holds.
      {"request of too many values",
       {{{"frame", "h"},
         {"text", R"({"op":"list","offset":0,"limit":1,"x":[$fill0]})"},
         {"fill", {"0,", 600000}}},
        kWait}},
      {"unknown op", {request("run", Value::object()), kReply, kWait}},
      {"extra request key",
       {request("list", {{"offset", 0}, {"limit", 1}, {"__qelRuntimeKey", "x"}}), kReply, kWait}},
      {"inline start",
       {request(
            "start",
            {{"name", "echo"}, {"arguments", 5}, {"resultMode", "reference"}, {"timeoutMs", 1}}),
        kReply, kWait}},
      {"log entry of another shape", {{{"frame", "l"}, {"json", {{"level", "print"}}}}, kWait}},
      {"log entry of a level no script writes",
       {{{"frame", "l"}, {"json", {{"level", "shout"}, {"text", "x"}}}}, kWait}},
      // Only `true` is the memory notice.
      {"memory notice false", {{{"frame", "m"}, {"json", false}}, kWait}},
      {"memory notice 0", {{{"frame", "m"}, {"json", 0}}, kWait}},
      {"memory notice null", {{{"frame", "m"}, {"json", nullptr}}, kWait}},
      {"memory notice of a text", {{{"frame", "m"}, {"json", "x"}}, kWait}},
      // Ids the host did not give this run.
      {"foreign poll", {request("poll", {{"requestId", "req-7"}}), kReply, kWait}},
      {"foreign dispose", {request("dispose", {{"requestId", "req-7"}}), kReply, kWait}},
      {"read of a result not retained",
       {start_echo(), kReply,
        request("read_result", {{"resultId", "req-1"}, {"offset", 0}, {"limit", 65536}}), kReply,
        kWait}},
      {"measure of a foreign result",
       {request("measure_result_content", {{"resultId", "other"}, {"indices", nullptr}}), kReply,
        kWait}},
      // Outcomes of no honest shape or content.
      {"outcome x", {outcome_frame("x"), kWait}},
      {"outcome null", {outcome_frame(nullptr), kWait}},
      {"outcome without its keys", {outcome_frame({{"status", "completed"}}), kWait}},
      {"unknown status", {outcome_frame(honest_outcome({{"status", "fine"}})), kWait}},
      {"failed outcome with a result",
       {outcome_frame(honest_outcome({{"status", "error"}, {"error", "e"}, {"isError", true}})),
        kWait}},
      {"unknown outcome key", {outcome_frame(honest_outcome({{"runtimeKey", 1}})), kWait}},
      {"script content",
       {outcome_frame(honest_outcome(
            {{"nativeContent", Value::array({{{"type", "script"}, {"text", "x"}}})}})),
        kWait}},
      {"selected script content",
       {outcome_frame(honest_outcome(
            {{"nativeResult",
              {{"content", Value::array({{{"type", "script"}}})}, {"details", nullptr}}}})),
        kWait}},
      {"reference to no result",
       {outcome_frame(
            honest_outcome({{"nativeResultReference", {{"version", 1}, {"id", "req-1"}}}})),
        kWait}},
      {"part of a foreign result",
       {outcome_frame(honest_outcome(
            {{"nativeContentParts", Value::array({{{"reference", {{"version", 1}, {"id", "other"}}},
                                                   {"indices", nullptr}}})}})),
        kWait}},
  };
  for (const auto& [name, steps] : cases) {
    const auto started = ProbeClock::now();
    Value outcome = run(wire_probe(steps), 60000);
    EXPECT_EQ(outcome["status"], "error") << name << "\n" << outcome;
    EXPECT_EQ(outcome["error"], kProtocol) << name;
    EXPECT_LT(ProbeClock::now() - started, 10s) << name;
  }
  EXPECT_EQ(service.held_results(), 0u);
  EXPECT_TRUE(wait_for_engines(0, 5s));
  expect_host_goes_on();
}

// The same probe passes honest frames on: its outcome, its log, a request
// answered and a result handed over by reference reach the host.
TEST_F(CodemodeHostileEngine, HonestFramesArePassedOn) {
  const Value log = {{"frame", "l"}, {"json", {{"level", "print"}, {"text", "hi"}}}};
  Value passed = run(wire_probe({log, outcome_frame(honest_outcome())}));
  // The duration is the worker's own.
  EXPECT_LT(passed["durationMs"].get<uint64_t>(), 10000u);
  passed["durationMs"] = 1;
  EXPECT_EQ(passed, honest_outcome({{"logs", Value::array({log["json"]})}}));
  Value handed = envelope(
      {{"code", wire_probe({start_echo(), kReply, request("poll", {{"requestId", "req-1"}}), kReply,
                            request("dispose", {{"requestId", "req-1"}}), kReply,
                            outcome_frame(honest_outcome(
                                {{"nativeResultReference", {{"version", 1}, {"id", "req-1"}}}}))})},
       {"timeoutMs", 10000}});
  EXPECT_EQ(handed["resultReference"], Value({{"version", 1}, {"id", "req-1"}})) << handed;
  // Handed over with the outcome, so not released.
  EXPECT_EQ(service.held_results(), 1u);
}

// The budgets hold whatever the engine asks: it is stopped at the first
// request past one, with the engine's own text, and everything the host
// holds for the run is given back within the grace a cancel has.
TEST_F(CodemodeHostileEngine, TheWorkerHoldsTheRunToItsBudgets) {
  // Steps that name the calls they start by the ids the host gives them.
  struct Case {
    std::string name;
    Value steps;
    std::string error;
    size_t starts;
  };
  const Value poll = request("poll", {{"requestId", "req-$i"}});
  const Value dispose = request("dispose", {{"requestId", "req-$i"}});
  const Value release = request("release_result", {{"resultId", "req-$i"}});
  const Value log = {{"frame", "l"}, {"json", {{"level", "log"}, {"text", "x"}}}};
  const std::vector<Case> cases = {
      {"8 000 starts",
       {{{"repeat", 8000}, {"steps", {start_echo(), kReply}}}, kWait},
       "tool call budget exceeded (128 total / 8 active)",
       8},
      {"129 calls one after another",
       {{{"repeat", 200},
         {"steps", {start_echo(), kReply, poll, kReply, dispose, kReply, release, kReply}}},
        kWait},
       "tool call budget exceeded (128 total / 8 active)",
       128},
      {"17 results kept",
       {{{"repeat", 17}, {"steps", {start_echo(), kReply, poll, kReply, dispose, kReply}}},
        start_echo(),
        kReply,
        kWait},
       "retained reference limit exceeded",
       17},
      {"257 log entries",
       {{{"repeat", 257}, {"steps", {log}}}, kWait},
       "log budget exceeded (256 entries / 64 KiB)",
       0},
  };
  for (Case c : cases) {
    const size_t starts_before = service.requests_of("start").size();
    // The host numbers its calls across runs.
    if (c.steps[0].contains("repeat")) c.steps[0]["from"] = starts_before + 1;
    const auto started = ProbeClock::now();
    Value outcome = run(wire_probe(c.steps), 60000);
    EXPECT_EQ(outcome["status"], "error") << c.name << "\n" << outcome;
    EXPECT_EQ(outcome["error"], c.error) << c.name;
    EXPECT_EQ(service.requests_of("start").size() - starts_before, c.starts) << c.name;
    EXPECT_EQ(service.held_results(), 0u) << c.name;
    EXPECT_LT(ProbeClock::now() - started, 20s) << c.name;
  }
  // Eight calls were running when the 8 001st start came: each is cancelled
  // and disposed once.
  EXPECT_EQ(service.requests_of("cancel").size(), 8u);
  EXPECT_TRUE(wait_for_engines(0, 5s));
  expect_host_goes_on();
}

// The most an engine can leave with the host within the budgets (120 calls
// finished and never disposed, 8 still running) is given back soon after a
// cancel: the run's answer comes well within a second of it.
TEST_F(CodemodeHostileEngine, TheMostAnEngineLeavesOpenIsGivenBackAfterACancel) {
  TestTool slow{"slow", [](const Value&) { return text_result("late"); }};
  slow.polls_running = 1000000;
  service.add_tool(slow);
  const Value poll = request("poll", {{"requestId", "req-$i"}});
  const Value release = request("release_result", {{"resultId", "req-$i"}});
  const Value start_slow = request("start", {{"name", "slow"},
                                             {"arguments", Value::object()},
                                             {"resultMode", "reference"},
                                             {"timeoutMs", 1000}});
  const uint64_t token = start_run(
      wire_probe(
          {{{"repeat", 120}, {"steps", {start_echo(), kReply, poll, kReply, release, kReply}}},
           {{"repeat", 8}, {"steps", {start_slow, kReply}}},
           kWait}),
      60000);
  const auto until = ProbeClock::now() + 20s;
  while (service.requests_of("start").size() < 128 && ProbeClock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(service.requests_of("start").size(), 128u);
  const auto cancelled = ProbeClock::now();
  ASSERT_TRUE(host_->cancel("codemode", token).ok());
  auto [outcome, spent] = finish(token, cancelled);
  EXPECT_EQ(outcome["status"], "cancelled") << outcome;
  EXPECT_LT(spent, 1s);
  EXPECT_EQ(outcome["calls"].size(), 128u);
  EXPECT_EQ(service.requests_of("dispose").size(), 128u);
  EXPECT_EQ(service.requests_of("cancel").size(), 8u);
  EXPECT_EQ(service.held_results(), 0u);
  ASSERT_TRUE(host_->release("codemode", token).ok());
}

// Another invocation's retained result cannot be read or released by
// naming its id.
TEST_F(CodemodeHostileEngine, ARunCannotReachAnotherRunsResult) {
  // Over 1 MiB: the host keeps it for the script as a result reference.
  service.add_tool(
      {"large", [](const Value&) { return text_result(std::string(1536 * 1024, 'a')); }});
  TestTool slow{"slow", [](const Value&) { return text_result("late"); }};
  slow.polls_running = 1000000;
  service.add_tool(slow);
  const uint64_t holder = start_run(R"(
    const kept = await tools.large({});
    await tools.slow({});
  )",
                                    60000);
  const auto until = ProbeClock::now() + 10s;
  while (service.requests_of("start").size() < 2 && ProbeClock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  const std::string id = service.requests_of("dispose").at(0)["requestId"];
  for (const std::string& op : {"read_result", "release_result"}) {
    Value keys = {{"resultId", id}};
    if (op == "read_result") keys.update(Value{{"offset", 0}, {"limit", 65536}});
    Value outcome = run(wire_probe({request(op, keys), kReply, kWait}), 60000);
    EXPECT_EQ(outcome["error"], kProtocol) << op;
  }
  EXPECT_TRUE(service.requests_of("read_result").empty());
  EXPECT_TRUE(service.requests_of("release_result").empty());
  EXPECT_EQ(service.held_results(), 1u);
  ASSERT_TRUE(host_->cancel("codemode", holder).ok());
  auto [outcome, spent] = finish(holder, ProbeClock::now());
  EXPECT_EQ(outcome["status"], "cancelled") << outcome;
  ASSERT_TRUE(host_->release("codemode", holder).ok());
}

// An engine whose writes always end inside a frame: the worker holds one
// frame of it at a time (256 requests of 1 MiB each, about 256 MiB in
// all), and at the deadline it stops reading and kills the engine.
TEST_F(CodemodeHostileEngine, WritesThatEndInsideAFrameAreHeldOneFrameAtATime) {
  Value outcome;
  const size_t growth = resident_growth([&] {
    outcome = run(wire_probe({{{"stream", 256}, {"padding", 1 << 20}},
                              outcome_frame(honest_outcome({{"result", "streamed"}}))}),
                  120000);
  });
  EXPECT_EQ(outcome["result"], "streamed") << outcome;
  // AddressSanitizer keeps freed blocks aside for a while, so a resident
  // set says little of what is held there.
  if (!qel::testing::address_sanitizer_runs()) EXPECT_LT(growth, size_t{64} << 20);
  const auto started = ProbeClock::now();
  outcome = run(wire_probe({{{"stream", 1000000}, {"padding", 1 << 20}}}), 1000);
  EXPECT_EQ(outcome["status"], "timed_out") << outcome;
  EXPECT_LT(ProbeClock::now() - started, 3s);
  EXPECT_TRUE(wait_for_engines(0, 5s));
}

}  // namespace
}  // namespace qel::codemode::testing
