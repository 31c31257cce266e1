// What an engine process that writes its own frames costs the host, seen
// through the test build's "wire" probe: the worker holds no more for a
// frame than an honest engine's largest of its kind costs, reports its own
// record of the run instead of the engine's, relays no start the
// invocation did not offer, and gives up on an engine that stops reading
// at the cancel, the release and the kill time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
using std::chrono::duration_cast;
using std::chrono::milliseconds;

using CodemodeEngineCosts = CodemodeProbesTest;

long long ms(ProbeClock::duration spent) {
  return duration_cast<milliseconds>(spent).count();
}

// Each row is an engine's frames within their kind's byte cap whose
// parsed form costs far more than the largest an honest engine sends: the
// host's growth stays near one honest frame's, and the run ends at once,
// within its deadline's grace when the frame came after the deadline.
TEST_F(CodemodeEngineCosts, FramesWithinTheirByteCapCostNoMoreThanAnHonestOnes) {
  struct Case {
    std::string name;
    Value steps;
    uint64_t timeout_ms;
    // A frame that comes after the kill time, as on a busy machine it may,
    // ends the run by its deadline instead.
    std::vector<std::string> statuses;
  };
  const Value big_level =
      filled_frame("l", R"({"level":"$fill","text":""})", "x", size_t{380} << 10);
  const Value empty_objects =
      filled_frame("o", outcome_text_with_result("[$fill{}]"), "{},", size_t{1} << 20);
  const std::vector<Case> cases = {
      {"256 log entries of a 380 KiB level",
       {{{"repeat", 256}, {"steps", Value::array({big_level})}}, outcome_frame(honest_outcome())},
       60000,
       {"error"}},
      {"a result of 3 MiB of {}", Value::array({empty_objects}), 60000, {"error"}},
      {"the same just after the deadline",
       {sleep_for(1020ms), empty_objects, kWait},
       1000,
       {"error", "timed_out"}},
  };
  for (const Case& c : cases) {
    Value outcome;
    ProbeClock::duration spent{};
    const size_t growth = resident_growth([&] {
      const auto started = ProbeClock::now();
      outcome = run(wire_probe(c.steps), c.timeout_ms);
      spent = ProbeClock::now() - started;
    });
    std::printf("%s: host growth %zu MiB, run %lld ms (deadline %llu ms)\n", c.name.c_str(),
                growth >> 20, ms(spent), static_cast<unsigned long long>(c.timeout_ms));
    const std::string status = outcome.value("status", "");
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
        << c.name << "\n"
        << outcome["error"];
    if (status == "error") EXPECT_EQ(outcome["error"], kProtocol) << c.name;
    // AddressSanitizer keeps freed blocks aside for a while.
    if (!qel::testing::address_sanitizer_runs()) EXPECT_LT(growth, size_t{96} << 20) << c.name;
    EXPECT_LT(spent, milliseconds(c.timeout_ms) + 1s) << c.name;
  }
  EXPECT_TRUE(wait_for_engines(0, 5s));
  expect_host_goes_on();
}

// The largest outcome an honest engine writes (a result of 1 MiB of
// script JSON, as many values as that holds) still reaches the host, which
// refuses it as too large for the tool's answer, not as a broken protocol.
TEST_F(CodemodeEngineCosts, TheLargestHonestOutcomeIsStillRead) {
  const Value zeros =
      filled_frame("o", outcome_text_with_result("[$fill0]"), "0,", (size_t{1} << 19) - 2);
  Value outcome = run(wire_probe(Value::array({zeros})), 60000);
  EXPECT_NE(outcome["error"], kProtocol) << outcome["error"];
  EXPECT_EQ(outcome["error"],
            "encoded codemode output exceeds 1 MiB (including text/structured framing)");
}

// The outcome's call list, duration and a status the run did not reach
// are the engine's word: the host gets the worker's own.
TEST_F(CodemodeEngineCosts, TheHostIsToldTheWorkersOwnRecord) {
  const Value ghost_calls = Value::array(
      {{{"name", "ghost"}, {"status", "done"}, {"isError", false}, {"durationMs", 1}}});
  Value outcome = run(
      wire_probe({start_echo(), kReply, request("poll", {{"requestId", "req-1"}}), kReply,
                  request("dispose", {{"requestId", "req-1"}}), kReply,
                  request("release_result", {{"resultId", "req-1"}}), kReply,
                  outcome_frame(
                      honest_outcome({{"calls", ghost_calls},
                                      {"durationMs", Value(uint64_t{18446744073709551615ull})}}))}),
      60000);
  EXPECT_EQ(outcome["status"], "completed") << outcome;
  ASSERT_EQ(outcome["calls"].size(), 1u) << outcome;
  EXPECT_EQ(outcome["calls"][0]["name"], "echo");
  EXPECT_EQ(outcome["calls"][0]["status"], "done");
  EXPECT_LT(outcome["durationMs"].get<uint64_t>(), 60000u);

  // A start the host refused is in the list as the host said it.
  service.intercept = [](const Value& request) -> std::optional<harness::ActionReply> {
    if (request.value("op", "") != "start") return std::nullopt;
    return harness::ActionReply{1, R"({"error":"no starts today"})"};
  };
  Value refused = run("await tools.echo({});");
  service.intercept = nullptr;
  EXPECT_EQ(refused["calls"],
            Value::array({{{"name", "echo"},
                           {"status", "start_failed"},
                           {"error", "ToolProgram action 30 failed: no starts today"}}}))
      << refused;

  for (const std::string status : {"timed_out", "cancelled"}) {
    Value early =
        run(wire_probe({sleep_for(5ms),
                        outcome_frame(honest_outcome({{"status", status},
                                                      {"result", nullptr},
                                                      {"error", "codemode deadline exceeded"},
                                                      {"isError", true}}))}),
            60000);
    EXPECT_EQ(early["error"], kProtocol) << status << "\n" << early;
  }
}

// A start the invocation never offered is not relayed: a tool outside
// its catalog, a start after the deadline or after a cancel; the time
// limit a start asks for is at most the time left.
TEST_F(CodemodeEngineCosts, OnlyStartsTheInvocationOffersReachTheHost) {
  Value outcome = run(wire_probe({start_of("missing"), kReply, kWait}), 60000);
  EXPECT_EQ(outcome["error"], kProtocol);

  outcome = run(wire_probe({sleep_for(1100ms), start_echo(), kReply, kWait}), 1000);
  EXPECT_EQ(outcome["status"], "timed_out") << outcome;
  EXPECT_TRUE(service.requests_of("start").empty());

  // The engine starts once it has read the cancel.
  const uint64_t token = start_run(wire_probe({kReply, start_echo(), kReply, kWait}), 60000);
  ASSERT_TRUE(host_->cancel("codemode", token).ok());
  auto [cancelled, spent] = finish(token, ProbeClock::now());
  EXPECT_EQ(cancelled["status"], "cancelled") << cancelled;
  ASSERT_TRUE(host_->release("codemode", token).ok());
  EXPECT_TRUE(service.requests_of("start").empty());

  outcome =
      run(wire_probe({start_of("echo", 120000), kReply, outcome_frame(honest_outcome())}), 2000);
  ASSERT_EQ(service.requests_of("start").size(), 1u);
  EXPECT_LE(service.requests_of("start")[0]["timeoutMs"].get<uint64_t>(), 2000u);
  EXPECT_EQ(service.held_results(), 0u);
}

// An engine that stops reading its replies while it goes on sending
// requests: the worker's write of a reply gives up at a cancel and at a
// release as its cancel's own write does.
TEST_F(CodemodeEngineCosts, AnEngineThatNeverReadsItsRepliesIsLeftAtACancelAndARelease) {
  const Value flood = {{{"repeat", 20000},
                        {"steps", Value::array({request("list", {{"offset", 0}, {"limit", 32}})})}},
                       kWait};
  const uint64_t cancelled = start_run(wire_probe(flood), 30000);
  std::this_thread::sleep_for(1s);
  const auto cancel_at = ProbeClock::now();
  ASSERT_TRUE(host_->cancel("codemode", cancelled).ok());
  auto [outcome, answered] = finish(cancelled, cancel_at);
  std::printf("cancel answered in %lld ms\n", ms(answered));
  EXPECT_EQ(outcome["status"], "cancelled") << outcome;
  EXPECT_LT(answered, 5s);
  ASSERT_TRUE(host_->release("codemode", cancelled).ok());

  const uint64_t released = start_run(wire_probe(flood), 30000);
  std::this_thread::sleep_for(1s);
  const auto release_at = ProbeClock::now();
  ASSERT_TRUE(host_->release("codemode", released).ok());
  std::printf("release returned in %lld ms\n", ms(ProbeClock::now() - release_at));
  EXPECT_LT(ProbeClock::now() - release_at, 5s);
  EXPECT_TRUE(wait_for_engines(0, 5s));
  expect_host_goes_on();
}

// A copy of the host made by fork holds the run's sockets too, so the
// worker's letting go of them ends nothing: an engine that goes on after
// its outcome is killed all the same.
TEST_F(CodemodeEngineCosts, AnEngineIsKilledAfterItsOutcome) {
  const uint64_t token =
      start_run(wire_probe({sleep_for(300ms), outcome_frame(honest_outcome()), kWait}), 60000);
  const pid_t copy = ::fork();
  if (copy == 0) {
    ::sleep(30);
    ::_exit(0);
  }
  ASSERT_GT(copy, 0);
  auto [outcome, spent] = finish(token, ProbeClock::now());
  EXPECT_EQ(outcome["status"], "completed") << outcome;
  ASSERT_TRUE(host_->release("codemode", token).ok());
  EXPECT_TRUE(wait_for_engines(0, 5s));
  ::kill(copy, SIGKILL);
  ::waitpid(copy, nullptr, 0);
}

// A frame written one byte at a time arrives whole.
TEST_F(CodemodeEngineCosts, AFrameWrittenByteByByteArrivesWhole) {
  Value trickled = outcome_frame(honest_outcome({{"result", std::string(2000, 'a')}}));
  trickled["bytesPerWrite"] = 1;
  Value outcome = run(wire_probe(Value::array({trickled})), 60000);
  EXPECT_EQ(outcome["result"], std::string(2000, 'a')) << outcome["error"];
}

// Once a release has set the call's cancel flag the worker asks the host
// nothing more for a running call than its cancel and dispose: of two calls
// polled in one step, the second is not polled when the release came during
// the host's slow answer to the first.
TEST_F(CodemodeEngineCosts, ARunReleasedInsideASlowHostActionPollsNoMore) {
  TestTool slow{"slow", [](const Value&) { return text_result("late"); }};
  slow.polls_running = 1000000;
  service.add_tool(slow);
  service.intercept = [](const Value& request) -> std::optional<harness::ActionReply> {
    if (request.value("op", "") == "poll") std::this_thread::sleep_for(1s);
    return std::nullopt;
  };
  const uint64_t token = start_run("await Promise.all([tools.slow({}), tools.slow({})]);", 60000);
  const auto until = ProbeClock::now() + 10s;
  while (service.requests_of("poll").empty() && ProbeClock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  const size_t polls = service.requests_of("poll").size();
  const auto release_at = ProbeClock::now();
  ASSERT_TRUE(host_->release("codemode", token).ok());
  std::printf("release returned in %lld ms\n", ms(ProbeClock::now() - release_at));
  EXPECT_EQ(polls, 1u);
  EXPECT_EQ(service.requests_of("poll").size(), polls);
  EXPECT_EQ(service.requests_of("cancel").size(), 2u);
  EXPECT_EQ(service.requests_of("dispose").size(), 2u);
  service.intercept = nullptr;
}

}  // namespace
}  // namespace qel::codemode::testing
