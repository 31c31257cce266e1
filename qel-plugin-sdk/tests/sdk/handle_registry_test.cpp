#include "qel/sdk/handle_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "qel/sdk/simple_tool.hpp"

namespace qel::sdk {
namespace {

struct OwnRecord : CallRecordBase {
  int payload = 7;
};

TEST(HandleRegistry, TokensStartAtOneAndAreNeverReused) {
  HandleRegistry registry;
  EXPECT_EQ(registry.insert(std::make_shared<OwnRecord>()), 1u);
  EXPECT_EQ(registry.insert(std::make_shared<OwnRecord>()), 2u);
  registry.remove(2);
  EXPECT_EQ(registry.insert(std::make_shared<OwnRecord>()), 3u);
}

TEST(HandleRegistry, GetSharesTheRecordAndUnknownTokensFindNothing) {
  HandleRegistry registry;
  EXPECT_EQ(registry.get(1), nullptr);  // before any map exists
  auto record = std::make_shared<OwnRecord>();
  const uint64_t token = registry.insert(record);
  EXPECT_EQ(registry.get(token), record);
  EXPECT_EQ(registry.get_as<OwnRecord>(token)->payload, 7);
  EXPECT_EQ(registry.get_as<ToolCallRecord>(token), nullptr);
  EXPECT_EQ(registry.get(0), nullptr);
  EXPECT_EQ(registry.get(token + 1), nullptr);
}

TEST(HandleRegistry, RemoveCancelsTheRecordWhichOutlivesItsEntry) {
  HandleRegistry registry;
  auto record = std::make_shared<OwnRecord>();
  CancelFlag worker_flag = record->cancel;  // what a worker thread would hold
  const uint64_t token = registry.insert(record);
  record.reset();

  auto removed = registry.remove(token);
  ASSERT_NE(removed, nullptr);
  EXPECT_TRUE(removed->cancelled());
  EXPECT_TRUE(worker_flag->load());
  EXPECT_EQ(registry.get(token), nullptr);
  EXPECT_EQ(registry.remove(token), nullptr);
  EXPECT_EQ(registry.remove(999), nullptr);
}

struct FlaggedRecord : CallRecordBase {
  explicit FlaggedRecord(CancelFlag flag) : CallRecordBase(std::move(flag)) {}
};

TEST(HandleRegistry, RecordBuiltWithTheCallersFlagKeepsIt) {
  HandleRegistry registry;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const uint64_t token = registry.insert(std::make_shared<FlaggedRecord>(flag));
  EXPECT_EQ(registry.get(token)->cancel, flag);
  registry.remove(token);
  EXPECT_TRUE(flag->load());
}

// A worker reads the record's flag while the host thread stores and then
// releases the record: the flag it reads is the one release sets, and
// nothing writes the flag pointer under it.
TEST(HandleRegistry, WorkerSeesTheReleaseOfARecordStoredUnderIt) {
  HandleRegistry registry;
  for (int round = 0; round < 200; ++round) {
    auto record = std::make_shared<FlaggedRecord>(std::make_shared<std::atomic<bool>>(false));
    std::thread worker([record] {
      while (!record->cancelled()) std::this_thread::yield();
    });
    const uint64_t token = registry.insert(record);
    registry.remove(token);
    worker.join();
  }
}

// A poll on another thread holds the record it looked up: release returns
// only once that reference is gone, and a reference the releasing thread
// holds itself is not waited for.
TEST(HandleRegistry, ReleaseWaitsForReferencesHeldOnOtherThreads) {
  HandleRegistry registry;
  const uint64_t token = registry.insert(std::make_shared<OwnRecord>());
  std::atomic<bool> released{false};
  std::atomic<bool> released_while_held{false};
  std::atomic<bool> holding{false};
  std::thread poll([&] {
    auto held = registry.get(token);
    holding = true;
    while (!held->cancelled()) std::this_thread::yield();  // release has begun
    // Gives a release that does not wait the time to come back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released_while_held = released.load();
  });
  while (!holding) std::this_thread::yield();
  ASSERT_NE(registry.release(token), nullptr);
  released = true;
  poll.join();
  EXPECT_FALSE(released_while_held.load());
  EXPECT_EQ(registry.release(token), nullptr);

  const uint64_t own = registry.insert(std::make_shared<OwnRecord>());
  auto held_here = registry.get(own);
  EXPECT_NE(registry.release(own), nullptr);
  EXPECT_TRUE(held_here->cancelled());
}

TEST(HandleRegistry, LastTokenIsOneBelowTheMaximum) {
  HandleRegistry registry;
  registry.set_next_token_for_tests(UINT64_MAX - 1);
  EXPECT_EQ(registry.insert(std::make_shared<OwnRecord>()), UINT64_MAX - 1);
}

TEST(HandleRegistryDeathTest, ExhaustedTokensEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HandleRegistry registry;
  registry.set_next_token_for_tests(UINT64_MAX);
  EXPECT_DEATH(registry.insert(std::make_shared<OwnRecord>()), "^tool handle tokens exhausted\n");
}

}  // namespace
}  // namespace qel::sdk
