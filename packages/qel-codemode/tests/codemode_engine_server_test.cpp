// The worker's exchange with the engine server: a run waiting for an
// engine process still ends at its cancel and its deadline when the server
// does not answer, and a copy of the host made by fork while other threads
// start runs gets a server of its own rather than a lock nobody holds; a
// stop and continue of the processes leaves the server and its runs going.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codemode_fixture.hpp"
#include "probes_fixture.hpp"
#include "sanitizer_runtime.hpp"

namespace qel::codemode::testing {
namespace {

using namespace std::chrono_literals;

using CodemodeEngineServer = CodemodeProbesTest;

TEST_F(CodemodeEngineServer, AStoppedServerLeavesCancelAndDeadlineInForce) {
  expect_host_goes_on();
  const pid_t server = engine_server();
  ASSERT_NE(server, 0);
  ASSERT_EQ(::kill(server, SIGSTOP), 0);

  auto token = host_->start("codemode", json::write(arguments("return 1;", 5000)));
  ASSERT_TRUE(token.ok());
  std::this_thread::sleep_for(200ms);  // waiting for the server
  const auto cancelled = ProbeClock::now();
  ASSERT_TRUE(host_->cancel("codemode", *token).ok());
  auto [outcome, spent] = finish(*token, cancelled);
  EXPECT_EQ(outcome["status"], "cancelled") << outcome;
  EXPECT_LT(spent, 1s);
  ASSERT_TRUE(host_->release("codemode", *token).ok());

  const auto started = ProbeClock::now();
  Value timed_out = run("return 2;", 300);
  EXPECT_EQ(timed_out["status"], "timed_out") << timed_out;
  EXPECT_LT(ProbeClock::now() - started, 1500ms);

  // Runs go on once it goes on, with the same server.
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  expect_host_goes_on();
  expect_host_goes_on();
  EXPECT_EQ(engine_server(), server);
  EXPECT_TRUE(wait_for_engines(0, 5s));
}

// The state letter of a process, from its stat line; 0 when it is gone.
char state_of(pid_t process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name_end = line.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= line.size() ? 0 : line[name_end + 2];
}

// Sends a signal to each process and waits until each shows the state it
// leads to (or is gone).
void signal_and_wait(const std::vector<pid_t>& processes, int signal_number, bool stopped) {
  for (pid_t process : processes) ASSERT_EQ(::kill(process, signal_number), 0) << process;
  const auto until = ProbeClock::now() + 10s;
  for (pid_t process : processes) {
    for (;;) {
      const char state = state_of(process);
      if (state == 0 || (state == 'T') == stopped) break;
      ASSERT_LT(ProbeClock::now(), until) << process << " stays " << state;
      std::this_thread::sleep_for(1ms);
    }
  }
}

// A stop and continue of the host's process group (the user suspending
// and resuming it) reaches the server, the run's engine and the spare
// while they wait with a timeout; the kernel resumes such a wait through
// a call of its own, which the processes' filters must let through.
TEST_F(CodemodeEngineServer, AStopAndContinueOfTheGroupLeavesTheServerAndItsRunsGoingOn) {
  auto opened = std::make_shared<std::atomic<bool>>(false);
  service.add_tool({"gate", [](const Value&) { return text_result("opened", {{"gate", 1}}); }});
  service.intercept = [opened](const Value& request) -> std::optional<harness::ActionReply> {
    if (request.value("op", "") != "poll" || *opened) return std::nullopt;
    return harness::ActionReply{
        0, json::write({{"requestId", request["requestId"]}, {"status", "running"}})};
  };
  struct Case {
    const char* name;
    std::string code;
    Value result;
  };
  const std::vector<Case> cases = {
      {"awaiting a tool call", "return (await tools.gate({})).details;", {{"gate", 1}}},
      {"in a loop",
       "const until = Date.now() + 1500; let turns = 0;"
       "while (Date.now() < until) ++turns; return turns > 0;",
       true},
  };
  expect_host_goes_on();
  const pid_t server = engine_server();
  ASSERT_NE(server, 0);
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    *opened = false;
    const uint64_t token = start_run(one.code, 30000);
    std::vector<pid_t> group = {parent_of(server), server};
    for (pid_t engine : engine_processes()) group.push_back(engine);
    for (pid_t spare : engine_processes(true)) group.push_back(spare);
    ASSERT_GE(group.size(), 3u);
    signal_and_wait(group, SIGSTOP, true);
    std::this_thread::sleep_for(100ms);  // stopped for a while, as a user would
    signal_and_wait(group, SIGCONT, false);
    *opened = true;
    auto [outcome, spent] = finish(token, ProbeClock::now());
    EXPECT_EQ(outcome["status"], "completed") << outcome;
    EXPECT_EQ(outcome["result"], one.result) << outcome;
    ASSERT_TRUE(host_->release("codemode", token).ok());
    EXPECT_EQ(engine_server(), server);
  }
  expect_host_goes_on();
  EXPECT_EQ(engine_server(), server);
  EXPECT_TRUE(wait_for_engines(0, 5s));
}

TEST_F(CodemodeEngineServer, ACopyForkedWhileRunsStartHasAServerOfItsOwn) {
  // Under the sanitizers a forked copy of a process with threads cannot run
  // a call: ThreadSanitizer ends a copy that starts a thread (every run
  // starts one), and AddressSanitizer's allocator may be left locked by a
  // thread the copy does not have.
  if (qel::testing::address_sanitizer_runs() || qel::testing::thread_sanitizer_runs()) {
    GTEST_SKIP() << "a forked copy cannot run a call under the sanitizers";
  }
  expect_host_goes_on();
  std::atomic<bool> stop = false;
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) {
    runners.emplace_back([&] {
      while (!stop) (void)host_->call_tool("codemode", {{"code", "return 1;"}}, context());
    });
  }
  for (int fork_number = 0; fork_number < 20; ++fork_number) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + fork_number % 5));
    const pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
      // A copy that hangs is ended by its alarm and counts as failed. It
      // has a host and a service of its own: the runners' hold locks of
      // theirs at any moment.
      ::alarm(60);
      auto* own_service = new ToolProgramHost();
      auto* own_host = new harness::Host(own_service->options());
      harness::CallContext own_context;
      own_context.runtime_key = own_service->runtime_key;
      auto loaded = own_host->load(QEL_CODEMODE_PROBES_PATH);
      if (!loaded || *loaded != 0) ::_exit(2);
      auto outcome = own_host->call_tool("codemode", {{"code", "return 7;"}}, own_context);
      const bool ran = outcome.ok() && outcome->status == 1 &&
                       outcome->text.find(R"("result":7)") != std::string::npos;
      ::_exit(ran ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(copy, &status, 0), copy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "fork " << fork_number << ": status " << status;
  }
  stop = true;
  for (std::thread& runner : runners) runner.join();
  expect_host_goes_on();
  EXPECT_TRUE(wait_for_engines(0, 5s));
}

}  // namespace
}  // namespace qel::codemode::testing
