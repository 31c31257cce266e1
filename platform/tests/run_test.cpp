/*
 * Runs real child processes through run() and run_to_exit() and checks how runs end, what they
 * capture and whether descendants die. The children are modes of the test program itself or shell
 * commands. Where a descendant matters, its id travels over the captured stdout, is parsed by
 * first_number and is then polled in /proc by eventually_ended. Descendants sleep 30 s, so an
 * earlier end means a kill.
 */
#include "qel/platform/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "leak_checked_test.hpp"
#include "temp_dir.hpp"
#include "test_child.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually_ended;
using testing::self_command;

class RunTest : public testing::LeakCheckedTest {};

long first_number(const std::string& text) {
  return std::atol(text.c_str());
}

TEST_F(RunTest, BothStreamsAreDrainedAtOnceAndCappedWithAMark) {
  RunOptions options;
  // The child writes its stderr in full before any stdout. The 160000 stdout bytes over this cap
  // must still be drained, or the child would block and never reach exit 0.
  options.stdout_cap = 40000;
  options.stderr_cap = 1 << 20;
  RunOutcome outcome = run(self_command({"spew", "200000"}), options);
  EXPECT_EQ(outcome.end, RunEnd::kExited);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out.bytes, std::string(40000, 'o'));
  EXPECT_TRUE(outcome.out.truncated);
  EXPECT_EQ(outcome.err.bytes, std::string(200000, 'e'));
  EXPECT_FALSE(outcome.err.truncated);
  EXPECT_FALSE(outcome.read_error);

  options.stdout_cap = 200000;  // exactly the size: kept whole, no mark
  outcome = run(self_command({"spew", "200000"}), options);
  EXPECT_EQ(outcome.out.bytes.size(), 200000u);
  EXPECT_FALSE(outcome.out.truncated);
}

TEST_F(RunTest, InputLargerThanAPipeIsFedWhileOutputIsRead) {
  Command echo = self_command({"echo"});
  echo.stdin_from = StdinFrom::kPipe;
  std::string input(1 << 20, 'i');
  // 97 % 26 is 19, so the marks run a, t, m and so on; a block delivered out of order shows, which
  // uniform filler would hide.
  for (size_t i = 0; i < input.size(); i += 97) input[i] = static_cast<char>('a' + i % 26);
  RunOptions options;
  options.input = input;
  RunOutcome outcome = run(echo, options);
  EXPECT_EQ(outcome.end, RunEnd::kExited);
  EXPECT_EQ(outcome.out.bytes, input);
}

TEST_F(RunTest, InputToAChildThatNeverReadsIsDroppedWithoutSigpipe) {
  struct sigaction dfl {
  }, saved{};
  // The default action would end the test process, so an unguarded write to the closed pipe cannot
  // go unnoticed, as it could under an inherited SIG_IGN.
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &saved), 0);
  Command quits = self_command({"exit", "4"});
  quits.stdin_from = StdinFrom::kPipe;
  // 4 MiB is more than a pipe buffers by default, so input is still unwritten when the child
  // exits.
  std::string input(4 << 20, 'x');
  RunOptions options;
  options.input = input;
  RunOutcome outcome = run(quits, options);
  sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(outcome.end, RunEnd::kExited);
  EXPECT_EQ(outcome.exit_code, 4);
}

TEST_F(RunTest, AGrandchildHoldingThePipeDoesNotKeepTheRunWaiting) {
  const auto began = std::chrono::steady_clock::now();
  RunOptions options;
  options.timeout = 20s;
  RunOutcome outcome = run(self_command({"grandchild"}), options);
  // Waiting for end of file on the grandchild's stdout would hit the 20 s limit; under 10 s means
  // the child's exit ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(outcome.end, RunEnd::kExited);
  EXPECT_EQ(outcome.exit_code, 0);
  const long grandchild = first_number(outcome.out.bytes);
  // Id 0 has no /proc entry and would count as ended, so a missing id must fail here first.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_ended(grandchild));
}

TEST_F(RunTest, WaitingForPipesAfterExitEndsAtTheTimeLimitAndKillsTheHolder) {
  RunOptions options;
  // Long enough for the child to start and exit on a loaded machine.
  options.timeout = 5s;
  // Now the run goes on until the pipes close; the child's own exit is still reported through
  // child_exited and exit_code when the limit strikes.
  options.wait_for_pipes_after_exit = true;
  const auto began = std::chrono::steady_clock::now();
  RunOutcome outcome = run(self_command({"grandchild"}), options);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(outcome.end, RunEnd::kTimedOut);
  EXPECT_TRUE(outcome.child_exited);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 14s);
  const long grandchild = first_number(outcome.out.bytes);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_ended(grandchild));

  // Pipes that close by themselves end the run as an exit.
  outcome = run(self_command({"echo"}), options);
  EXPECT_EQ(outcome.end, RunEnd::kExited);
  EXPECT_TRUE(outcome.child_exited);

  // The cancel flag is still read while only the pipes are waited for. It
  // is raised a second after the child's last step, however long its start
  // took.
  const testing::TempDir dir;
  const std::string exiting = dir.path() + "/exiting";
  std::atomic<bool> cancel{false};
  options.cancel = &cancel;
  options.timeout = 30s;
  std::thread canceller([&] {
    // About 250 * 100 ms + 1 s = 26 s at the longest, so the flag beats the 30 s limit even if the
    // file never appears.
    for (int i = 0; i < 250 && !std::filesystem::exists(exiting); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);
    cancel = true;
  });
  // The mode ignores "-"; "0" is its sleep before the exit, and the path is the file it writes
  // last.
  outcome = run(self_command({"grandchild", "-", "0", exiting}), options);
  canceller.join();
  EXPECT_EQ(outcome.end, RunEnd::kCancelled);
  EXPECT_TRUE(outcome.child_exited);
  EXPECT_TRUE(eventually_ended(first_number(outcome.out.bytes)));
}

TEST_F(RunTest, ATimeOutKillsTheChildAndItsDescendants) {
  RunOptions options;
  options.timeout = 1s;
  const auto began = std::chrono::steady_clock::now();
  // The shell prints the background job's id and then waits, so shell and sleep are both alive at
  // the limit.
  RunOutcome outcome = run(shell_command("sleep 30 & echo $!; wait"), options);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(outcome.end, RunEnd::kTimedOut);
  EXPECT_FALSE(outcome.child_exited);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  const long grandchild = first_number(outcome.out.bytes);
  ASSERT_GT(grandchild, 0) << "the grandchild's id was read before the time-out";
  EXPECT_TRUE(eventually_ended(grandchild));
}

TEST_F(RunTest, TheCancelFlagEndsTheRunWithinItsSlice) {
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  RunOptions options;
  options.cancel = &cancel;
  options.timeout = 30s;
  const auto began = std::chrono::steady_clock::now();
  RunOutcome outcome = run(self_command({"sleep", "30000"}), options);
  const auto took = std::chrono::steady_clock::now() - began;
  canceller.join();
  EXPECT_EQ(outcome.end, RunEnd::kCancelled);
  EXPECT_LT(took, 5s);

  // A flag already set stops the run before it waits at all.
  outcome = run(self_command({"sleep", "30000"}), options);
  EXPECT_EQ(outcome.end, RunEnd::kCancelled);
}

TEST_F(RunTest, SignalDeathsAndUnpipedStreams) {
  Command killed = self_command({"signal", std::to_string(SIGSEGV)});
  killed.stdout_to = OutputTo::kNullDevice;
  killed.stderr_to = OutputTo::kNullDevice;
  RunOutcome outcome = run(killed);
  EXPECT_EQ(outcome.end, RunEnd::kExited);
  // A death by signal is reported as a shell does it: 128 + 11 = 139 for SIGSEGV.
  EXPECT_EQ(outcome.exit_code, 128 + SIGSEGV);
  EXPECT_EQ(outcome.out.bytes, "");

  RunOutcome shell = run(shell_command("echo out; echo err >&2; exit 7"));
  EXPECT_EQ(shell.exit_code, 7);
  EXPECT_EQ(shell.out.bytes, "out\n");
  EXPECT_EQ(shell.err.bytes, "err\n");
}

TEST_F(RunTest, AClosedChildIsRefused) {
  auto child = start(self_command({"exit", "0"}));
  ASSERT_TRUE(child);
  child->close();
  // A closed child gives an error value, not an outcome with some kind of end.
  auto outcome = run_to_exit(*child, {});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "the child was already closed");
}

}  // namespace
}  // namespace qel::platform
