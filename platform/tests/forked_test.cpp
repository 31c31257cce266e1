#include "qel/platform/forked.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace qel::platform
