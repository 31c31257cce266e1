// The worker's exchange with the engine server: a run waiting for an
// engine process still ends at its cancel and its deadline when the server
// does not answer, and a copy of the host made by fork while other threads
// start runs gets a server of its own rather than a lock nobody holds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codemode_fixture.hpp"
#include "probes_fixture.hpp"

// Under the sanitizers a forked copy of a process with threads cannot run a
// call: ThreadSanitizer ends a copy that starts a thread (every run starts
// one), and AddressSanitizer's allocator may be left locked by a thread the
// copy does not have.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QEL_CODEMODE_FORK_UNSUPPORTED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QEL_CODEMODE_FORK_UNSUPPORTED 1
#endif
#endif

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

  // Runs go on once it goes on (or, should it not survive the stop, with
  // a new one).
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  expect_host_goes_on();
  expect_host_goes_on();
  EXPECT_TRUE(wait_for_engines(0, 5s));
}

TEST_F(CodemodeEngineServer, ACopyForkedWhileRunsStartHasAServerOfItsOwn) {
#if defined(QEL_CODEMODE_FORK_UNSUPPORTED)
  GTEST_SKIP() << "a forked copy cannot run a call under the sanitizers";
#endif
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
