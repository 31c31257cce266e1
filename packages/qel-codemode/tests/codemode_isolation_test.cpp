// The engine process from outside: the system call filter kills an engine
// that opens a file or a socket, the worker kills one that ignores its
// interrupt at the deadline's grace and soon after a cancel or a release,
// and an engine killed by anyone ends its call with the error while the
// worker cleans up what the host still holds. These load the test build of
// the deliverable, whose engine program has probes (src/program/probes.hpp).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codemode_fixture.hpp"
#include "probes_fixture.hpp"

namespace qel::codemode::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The soft CPU time limit of a process, in seconds, from /proc.
std::string cpu_limit(pid_t process) {
  std::ifstream file("/proc/" + std::to_string(process) + "/limits");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("Max cpu time", 0) != 0) continue;
    std::istringstream fields(line.substr(12));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

using CodemodeIsolation = CodemodeProbesTest;

TEST_F(CodemodeIsolation, TheFilterKillsAnEngineThatOpensAFileOrASocket) {
  for (const char* probe : {"//probe:open", "//probe:socket"}) {
    Value outcome = run(probe);
    EXPECT_EQ(outcome["status"], "error") << probe << "\n" << outcome;
    EXPECT_EQ(outcome["error"],
              "codemode worker panicked; no calls retried: the engine process ended by signal "
              "SIGSYS (31)")
        << probe;
  }
  EXPECT_TRUE(wait_for_engines(0, 5s));
  expect_host_goes_on();
}

// The probes never poll the interrupt: only a kill ends them. The bounds
// are 250 ms past the deadline and 100 ms after a cancel or a release; the
// assertions leave a loaded machine room.
TEST_F(CodemodeIsolation, AnEngineThatIgnoresItsDeadlineIsKilledAfterTheGrace) {
  for (const char* probe : {"//probe:spin", "//probe:sleep"}) {
    const auto started = Clock::now();
    Value outcome = run(probe, 300);
    const auto spent = Clock::now() - started;
    EXPECT_EQ(outcome["status"], "timed_out") << probe << "\n" << outcome;
    EXPECT_EQ(outcome["error"], "codemode deadline exceeded") << probe;
    EXPECT_GE(spent, 300ms) << probe;
    EXPECT_LT(spent, 1500ms) << probe;
    EXPECT_TRUE(wait_for_engines(0, 1s)) << probe;
  }
  expect_host_goes_on();
}

// The spare waits with the longest run's CPU limit; a run lowers it to its
// deadline's plus the backstop.
TEST_F(CodemodeIsolation, AnEngineThatIgnoresACancelIsKilled) {
  const EngineRun started = start_engine_run("//probe:spin", 60000);
  ASSERT_NE(started.engine, 0) << "not one engine process";
  // Whole seconds left to the deadline (59 once a moment has passed) + 2.
  const std::string limit = cpu_limit(started.engine);
  EXPECT_TRUE(limit == "61" || limit == "62") << limit;
  const auto cancelled = Clock::now();
  ASSERT_TRUE(host_->cancel("codemode", started.token).ok());
  auto [outcome, spent] = finish(started.token, cancelled);
  EXPECT_EQ(outcome["status"], "cancelled") << outcome;
  EXPECT_EQ(outcome["error"], "codemode cancelled");
  EXPECT_LT(spent, 1s);
  EXPECT_TRUE(wait_for_engines(0, 1s));
  ASSERT_TRUE(host_->release("codemode", started.token).ok());
  expect_host_goes_on();
}

TEST_F(CodemodeIsolation, AnEngineThatIgnoresAReleaseIsKilled) {
  const uint64_t token = start_run("//probe:spin", 60000);
  const auto released = Clock::now();
  ASSERT_TRUE(host_->release("codemode", token).ok());
  EXPECT_TRUE(wait_for_engines(0, 1s));
  EXPECT_LT(Clock::now() - released, 1s);
  expect_host_goes_on();
}

// Killed from outside with a tool call running and a result retained: the
// call ends with the signal's text, the worker cancels, disposes and
// releases what the host holds, and the next run starts clean.
TEST_F(CodemodeIsolation, AnEngineKilledFromOutsideEndsItsCallAndTheWorkerCleansUp) {
  // Over 1 MiB: the host keeps it for the script as a result reference.
  service.add_tool(
      {"large", [](const Value&) { return text_result(std::string(1536 * 1024, 'a')); }});
  TestTool slow{"slow", [](const Value&) { return text_result("late"); }};
  slow.polls_running = 1000000;
  service.add_tool(slow);
  const uint64_t token = start_run(R"(
    const kept = await tools.large({});
    tools.slow({});
    print('before the kill');
    for (;;) {}
  )",
                                   60000);
  const auto until = Clock::now() + 10s;
  while (service.requests_of("start").size() < 2 && Clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(100ms);  // into the loop
  const std::vector<pid_t> engines = engine_processes();
  ASSERT_EQ(engines.size(), 1u);
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(engines[0], SIGKILL), 0);
  auto [outcome, spent] = finish(token, killed);
  EXPECT_EQ(outcome["status"], "error") << outcome;
  EXPECT_EQ(outcome["error"],
            "codemode worker panicked; no calls retried: the engine process ended by signal "
            "SIGKILL (9)");
  EXPECT_EQ(outcome["logs"], Value::array({{{"level", "print"}, {"text", "before the kill"}}}));
  ASSERT_EQ(outcome["calls"].size(), 2u) << outcome;
  EXPECT_EQ(outcome["calls"][0]["status"], "done");
  EXPECT_EQ(outcome["calls"][1]["status"], "cancelled");
  EXPECT_EQ(service.requests_of("cancel").size(), 1u);
  EXPECT_EQ(service.held_results(), 0u);
  ASSERT_TRUE(host_->release("codemode", token).ok());
  expect_host_goes_on();
}

// The server's death ends the run it was serving with the error (its
// engine dies with it), and the next run starts a new server.
TEST_F(CodemodeIsolation, AnEngineServerKilledFromOutsideIsStartedAgain) {
  const EngineRun started = start_engine_run("//probe:spin", 60000);
  ASSERT_NE(started.engine, 0) << "not one engine process";
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(started.server, SIGKILL), 0);
  auto [outcome, spent] = finish(started.token, killed);
  EXPECT_EQ(outcome["status"], "error") << outcome;
  EXPECT_EQ(outcome["error"],
            "codemode worker panicked; no calls retried: the engine process stopped answering");
  EXPECT_LT(spent, 2s);
  EXPECT_TRUE(wait_for_engines(0, 1s));
  ASSERT_TRUE(host_->release("codemode", started.token).ok());
  expect_host_goes_on();
  expect_host_goes_on();
}

// A spare killed while it waits is passed over: the run after it gets the
// next one.
TEST_F(CodemodeIsolation, ARunAfterTheSpareWasKilledGetsTheNextOne) {
  EXPECT_EQ(run("return 1;")["result"], 1);
  std::vector<pid_t> spares;
  const auto until = Clock::now() + 10s;
  // A spare just forked shows its marker before it has set its limits.
  while (((spares = engine_processes(true)).empty() || cpu_limit(spares[0]) != "122") &&
         Clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(spares.size(), 1u);
  EXPECT_EQ(cpu_limit(spares[0]), "122");
  ASSERT_EQ(::kill(spares[0], SIGKILL), 0);
  // Gone once the server has reaped it: a process that is still exiting has
  // already lost its program in /proc but cannot be reaped yet, and the
  // server would hand it out.
  const std::filesystem::path entry = "/proc/" + std::to_string(spares[0]);
  while (std::filesystem::exists(entry) && Clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(std::filesystem::exists(entry));
  Value outcome = run("return 2;");
  EXPECT_EQ(outcome["status"], "completed") << outcome;
  EXPECT_EQ(outcome["result"], 2);
  EXPECT_TRUE(wait_for_engines(0, 5s));
  expect_host_goes_on();
}

// The server's own filter kills it at a call its loop never makes (its
// probes: SIGUSR1 opens a file, SIGUSR2 makes a socket; a server the filter
// let through lives on), and the next run starts a new one unseen.
TEST_F(CodemodeIsolation, TheServersFilterKillsAServerThatOpensAFileOrASocket) {
  for (const int probe : {SIGUSR1, SIGUSR2}) {
    EXPECT_EQ(run("return 1;")["result"], 1);
    const pid_t server = engine_server();
    ASSERT_NE(server, 0);
    ASSERT_EQ(::kill(server, probe), 0);
    const auto until = Clock::now() + 5s;
    while (runs_engine(server) && Clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(runs_engine(server)) << "probe signal " << probe;
    Value outcome = run("return 2;");
    EXPECT_EQ(outcome["status"], "completed") << outcome;
    EXPECT_EQ(outcome["result"], 2);
    EXPECT_NE(engine_server(), server);
  }
  EXPECT_TRUE(wait_for_engines(0, 5s));
  expect_host_goes_on();
}

}  // namespace
}  // namespace qel::codemode::testing
