/*
 * Checks the handle that start_thread returns: the name its thread runs under, and what joining,
 * moving and destroying the handle do. The bodies report back through captured locals of the test.
 * Plain strings are read only after join, while atomics serve the tests that look at a body's
 * progress as it runs.
 */
#include "qel/platform/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace qel::platform {
namespace {

std::string current_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Thread, RunsTheBodyUnderItsNameAndJoinWaitsForIt) {
  std::string seen;
  auto started = start_thread("mcp-notify", [&] {
    // Keeps the body running past the start, so that without a real wait in join the string would
    // most likely still be empty at the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = current_name();
  });
  ASSERT_TRUE(started) << started.error();
  Thread thread = std::move(*started);
  EXPECT_TRUE(thread.joinable());
  EXPECT_FALSE(thread.is_current());
  thread.join();
  EXPECT_FALSE(thread.joinable());
  EXPECT_EQ(seen, "mcp-notify");
  thread.join();  // a second join does nothing
}

TEST(Thread, NamesAreCutToTheSystemLimitAndAnEmptyNameIsInherited) {
  std::string long_name, inherited;
  auto cut = start_thread("a-name-longer-than-fifteen", [&] { long_name = current_name(); });
  auto plain = start_thread("", [&] { inherited = current_name(); });
  ASSERT_TRUE(cut && plain);
  cut->join();
  plain->join();
  // Linux keeps 16 bytes for a thread name with its closing null, which leaves these 15
  // characters.
  EXPECT_EQ(long_name, "a-name-longer-t");
  EXPECT_EQ(inherited, current_name());
}

// An owner whose last reference goes away on its own thread must not wait
// for that thread: the handle detaches and the thread ends normally.
TEST(Thread, AHandleDestroyedOnItsOwnThreadDetaches) {
  struct Owner {
    Thread thread;
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> go{false}, finished{false};
  // The body waits for go, so the handle is already inside the owner and the test's own reference
  // is gone when keep is reset. The lambda is mutable because reset changes its captured copy.
  auto started = start_thread("", [&, keep = owner]() mutable {
    while (!go.load()) std::this_thread::yield();
    EXPECT_TRUE(keep->thread.is_current());
    keep.reset();  // the last reference: destroys the handle here
    finished.store(true);
  });
  ASSERT_TRUE(started);
  owner->thread = std::move(*started);
  owner.reset();
  go.store(true);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!finished.load() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(finished.load());
}

TEST(Thread, MovingOntoARunningHandleJoinsItFirst) {
  std::atomic<int> ended{0};
  auto first = start_thread("", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended.fetch_add(1);
  });
  auto second = start_thread("", [&] { ended.fetch_add(1); });
  ASSERT_TRUE(first && second);
  Thread thread = std::move(*first);
  thread = std::move(*second);
  // The second body may or may not have ended by now, so only the first one's count is certain.
  EXPECT_GE(ended.load(), 1);
  thread.join();
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace qel::platform
