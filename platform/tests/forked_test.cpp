#include "qel/platform/forked.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "qel/platform/testing/sandbox.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

// Copies that exit, and one that is ended, are each reaped once with the
// platform's reading of how they ended.
TEST(Forked, EndedCopiesAreReapedWithTheirExitCodes) {
  std::map<int, int> expected;
  std::vector<UniqueFd> handles;
  for (const int code : {0, 3}) {
    Result<Copy> copy = fork_copy();
    ASSERT_TRUE(copy) << copy.error();
    if (copy->process == 0) ::_exit(code);
    EXPECT_TRUE(copy->handle.valid());
    expected[copy->process] = code;
    handles.push_back(std::move(copy->handle));
  }
  Result<Copy> sleeper = fork_copy();
  ASSERT_TRUE(sleeper) << sleeper.error();
  if (sleeper->process == 0) {
    ::pause();
    ::_exit(0);
  }
  kill_copy(sleeper->handle.get());
  expected[sleeper->process] = 128 + 9;

  std::map<int, int> reaped;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (reaped.size() < expected.size() && std::chrono::steady_clock::now() < until) {
    for (const EndedCopy& ended : reap_ended_copies()) {
      EXPECT_TRUE(reaped.emplace(ended.process, ended.exit_code).second) << "reaped twice";
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(reaped, expected);
  EXPECT_TRUE(reap_ended_copies().empty());
}

// Where the kernel gives no handle with a new process, nothing is copied and
// the error names the refusal; a copy without a handle is still made. The
// filter stays on its process, so this runs in a child that reports by its
// exit code which step went wrong.
TEST(Forked, ARefusedHandleCopiesNothingAndNamesTheRefusal) {
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    if (!testing::refuse_system_call("clone-pidfd", "EPERM")) ::_exit(10);
    Result<Copy> refused = fork_copy();
    if (refused && refused->process == 0) ::_exit(0);
    if (refused) ::_exit(11);
    if (refused.error() !=
        "the kernel refused a process descriptor with a new process (clone with CLONE_PIDFD): "
        "Operation not permitted (os error 1)") {
      ::_exit(12);
    }
    if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) ::_exit(13);
    Result<Copy> plain = fork_copy_without_handle();
    if (!plain) ::_exit(14);
    if (plain->process == 0) ::_exit(3);
    if (plain->handle.valid()) ::_exit(15);
    int status = 0;
    if (::waitpid(plain->process, &status, 0) != plain->process) ::_exit(16);
    ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 3 ? 0 : 17);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that went wrong";
}

}  // namespace
}  // namespace qel::platform
