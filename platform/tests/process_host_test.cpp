// Jobs under whatever their host does around them: its handling of
// SIGCHLD, forks in its other threads, the cancellation of a starting
// thread and memory running out (restricted_host_test.cpp: sandboxes and
// limits).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "failing_allocation.hpp"
#include "leak_checked_test.hpp"
#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"
#include "test_child.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually_ended;
using testing::self_command;

class ProcessHostTest : public testing::LeakCheckedTest {};

// The host's SIGCHLD disposition while it lives.
class ChildSignal {
 public:
  ChildSignal(void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    ::sigaction(SIGCHLD, &action, &saved_);
  }
  ~ChildSignal() { ::sigaction(SIGCHLD, &saved_, nullptr); }
  ChildSignal(const ChildSignal&) = delete;
  ChildSignal& operator=(const ChildSignal&) = delete;

 private:
  struct sigaction saved_ {};
};

void reap_every_child(int) {
  const int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

// A host that ignores SIGCHLD, or reaps every child in its handler, cannot
// reap a job's supervisor: the codes come anyway.
TEST_F(ProcessHostTest, ExitCodesReachAHostWhateverItDoesWithSigchld) {
  struct Disposition {
    const char* name;
    void (*handler)(int);
    int flags;
  };
  const Disposition dispositions[] = {
      {"ignored", SIG_IGN, 0},
      {"no zombies", SIG_DFL, SA_NOCLDWAIT},
      {"a reaping handler", reap_every_child, SA_RESTART},
  };
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"exit", "3"}, 3},
      {{"signal", std::to_string(SIGTERM)}, 128 + SIGTERM},
      {{"escapees", "0"}, 0},  // ends with descendants left behind
  };
  for (const Disposition& disposition : dispositions) {
    ChildSignal host(disposition.handler, disposition.flags);
    for (const Case& c : cases) {
      auto child = start(self_command(c.args));
      ASSERT_TRUE(child) << child.error();
      const std::vector<long> ids =
          c.args[0] == "escapees" ? testing::ids_on_first_line(*child) : std::vector<long>{};
      auto code = child->wait();
      ASSERT_TRUE(code) << disposition.name << ", " << c.args[0] << ": " << code.error();
      EXPECT_EQ(*code, c.code) << disposition.name << ", " << c.args[0];
      auto again = child->wait_for(0ms);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->value_or(-1), c.code);
      child->close();
      for (long id : ids) EXPECT_TRUE(eventually_ended(id)) << disposition.name << " " << id;
    }
    RunOptions options;
    options.timeout = 60s;
    const RunOutcome outcome = run(self_command({"exit", "5"}), options);
    EXPECT_EQ(outcome.end, RunEnd::kExited) << disposition.name;
    EXPECT_EQ(outcome.exit_code, 5) << disposition.name;
  }
}

// A supervisor killed from outside (it blocks every other signal) takes
// its command with it, which the wait reports as a death by SIGKILL whether
// the host can read the supervisor's own end or not (it ignores SIGCHLD).
TEST_F(ProcessHostTest, ASupervisorKilledFromOutsideEndsTheWait) {
  for (auto handler : {SIG_DFL, SIG_IGN}) {
    ChildSignal host(handler, 0);
    auto child = start(self_command({"sleep", "30000"}));
    ASSERT_TRUE(child) << child.error();
    const std::vector<long> children = testing::own_children();
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(children[0]), SIGKILL), 0);
    auto code = child->wait_for(20s);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(code->value_or(-1), 128 + SIGKILL);
    EXPECT_TRUE(eventually_ended(child->id()));
    child->close();
  }
}

// A fork without exec in another thread copies every descriptor the host
// holds at that moment, a job's included; the wait still ends with the
// command, never with that copy. Nor does the end of its output: the host
// never holds the command's ends of its output pipes, which a copy would
// keep open for as long as it lives (here, to the end of the test).
TEST_F(ProcessHostTest, AForkInAnotherThreadNeverHoldsAWait) {
  std::atomic<bool> stop{false};
  std::vector<pid_t> copies;
  std::thread forker([&] {
    while (!stop) {
      const pid_t copy = ::fork();
      if (copy == 0) {
        for (;;) ::pause();
      }
      if (copy > 0) copies.push_back(copy);
      std::this_thread::sleep_for(20ms);
    }
  });
  Command quiet;
  quiet.program = "true";
  quiet.stdout_to = OutputTo::kNullDevice;
  quiet.stderr_to = OutputTo::kNullDevice;
  Command piped;
  piped.program = "echo";
  piped.args = {"o"};
  RunOptions until_pipes_close;
  until_pipes_close.wait_for_pipes_after_exit = true;
  until_pipes_close.timeout = 20s;
  for (int i = 0; i < 100; ++i) {
    auto child = start(quiet);
    if (!child) {
      ADD_FAILURE() << child.error();
      break;
    }
    auto code = child->wait_for(10s);
    if (!code || !code->has_value()) {
      ADD_FAILURE() << "start " << i << ": "
                    << (code ? "the wait outlasted the command" : code.error());
      break;
    }
    EXPECT_EQ(**code, 0);
    auto talking = start(piped);
    if (!talking) {
      ADD_FAILURE() << talking.error();
      break;
    }
    auto run = run_to_exit(*talking, until_pipes_close);
    if (!run || run->end != RunEnd::kExited) {
      ADD_FAILURE() << "run " << i << ": "
                    << (run ? "the pipes outlasted the command" : run.error());
      break;
    }
    EXPECT_EQ(run->out.bytes, "o\n");
  }
  stop = true;
  forker.join();
  for (pid_t copy : copies) {
    ::kill(copy, SIGKILL);
    ::waitpid(copy, nullptr, 0);
  }
}

// A fork without exec copies the host's end of the command's input too,
// which a pipe's reader would see as open for as long as the copy lives (here,
// to the end of the test). A stream socket as the input is ended past every
// copy: the command reads all of it, sees its end and exits.
TEST_F(ProcessHostTest, AForkedCopyDoesNotHoldTheInputOfAStreamSocket) {
  Command echo = self_command({"echo"});
  echo.stdin_from = StdinFrom::kStreamSocket;
  auto child = start(echo);
  ASSERT_TRUE(child) << child.error();
  const pid_t copy = ::fork();
  if (copy == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(copy, 0);
  RunOptions options;
  options.input = "hi";
  options.timeout = 20s;
  auto run = run_to_exit(*child, options);
  ::kill(copy, SIGKILL);
  ::waitpid(copy, nullptr, 0);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->end, RunEnd::kExited) << "the copy held the command's input open";
  EXPECT_EQ(run->out.bytes, "hi");
  EXPECT_EQ(run->exit_code, 0);
}

// A host killed while a fork of it still holds its end of a job's socket:
// the job ends with the host, not with that fork, whether the job was still
// watched from the host's memory or from a program of its own, and on a
// system that gives no pidfd of the host too.
TEST_F(ProcessHostTest, AJobEndsWithItsHostWhileAForkOfItLives) {
  struct Case {
    std::vector<std::string> sandbox;
    bool later;
  };
  const Case cases[] = {
      {{}, false},
      {{}, true},
      {{"pidfd_open", "EPERM"}, false},
      {{"pidfd_open", "EPERM"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"fork-holder"};
    args.insert(args.end(), c.sandbox.begin(), c.sandbox.end());
    const std::string what = (c.sandbox.empty() ? "" : "no pidfd, ") +
                             std::string(c.later ? "after the hand-over" : "at once");
    auto host = start(self_command(args));
    ASSERT_TRUE(host) << host.error();
    const std::vector<long> ids = testing::ids_on_first_line(*host);
    ASSERT_EQ(ids.size(), 5u) << what;
    if (c.later) std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(static_cast<pid_t>(host->id()), SIGKILL), 0);
    auto code = host->wait();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 128 + SIGKILL);
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      EXPECT_TRUE(eventually_ended(ids[i])) << what << ": the job outlived its host: " << ids[i];
    }
    host->close();
    EXPECT_TRUE(eventually_ended(ids.back()));
  }
}

// A host thread cancelled while it starts or closes jobs: the cancellation
// waits for the next point outside them, and the host goes on.
TEST_F(ProcessHostTest, ACancelledStartingThreadLeavesTheHostAlive) {
  struct Loop {
    Command command = self_command({"exit", "0"});
    std::atomic<int> rounds{0};
  };
  for (int attempt = 0; attempt < 10; ++attempt) {
    Loop loop;
    // Pipes for all three streams: the first descriptor closed in a start
    // is one of the child's ends.
    loop.command.stdin_from = StdinFrom::kPipe;
    pthread_t thread;
    const auto body = [](void* raw) -> void* {
      auto& running = *static_cast<Loop*>(raw);
      for (;;) {
        {
          auto child = start(running.command);
          if (child) child->close();
        }
        ++running.rounds;
        pthread_testcancel();
      }
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, body, &loop), 0);
    while (loop.rounds == 0) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pthread_cancel(thread), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
  }
}

// Memory that runs out at each allocation of a start in turn: the start
// throws, and never after its supervisor exists, which nobody would reap
// and whose memory would go to the next job while it still runs there.
TEST_F(ProcessHostTest, AStartThatRunsOutOfMemoryLeavesNothingRunning) {
  const Command command = self_command({"exit", "0"});
  for (long allowed = 0;; ++allowed) {
    Child started;
    bool ran_out = false;
    {
      testing::FailingAllocation failing(allowed);
      try {
        auto child = start(command);
        if (child) started = std::move(*child);
      } catch (const std::bad_alloc&) {
      }
      ran_out = failing.failed();
    }
    if (!ran_out) {
      ASSERT_TRUE(started.active()) << "after " << allowed << " allocations";
      auto code = started.wait();
      ASSERT_TRUE(code) << code.error();
      EXPECT_EQ(*code, 0);
      break;
    }
    started.close();
    ASSERT_TRUE(testing::has_no_children())
        << "a start that ran out of memory after " << allowed << " allocations left a process";
  }
}

}  // namespace
}  // namespace qel::platform
