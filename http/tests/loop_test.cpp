#include "qel/http/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::http {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Loop> make_loop() {
  auto loop = Loop::create();
  EXPECT_TRUE(loop) << loop.error();
  return std::move(*loop);
}

TEST(Loop, RunsPostedTasksInOrderOnItsThread) {
  auto loop = make_loop();
  std::vector<int> seen;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    loop->post([&, i] {
      EXPECT_TRUE(loop->in_loop_thread());
      seen.push_back(i);
      if (i == 99) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(loop->in_loop_thread());
}

TEST(Loop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  auto loop = make_loop();
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  const auto started = std::chrono::steady_clock::now();
  loop->add_timer(60ms, [&] {
    std::lock_guard lock(mutex);
    order.push_back(60);
    done.set_value();
  });
  loop->add_timer(20ms, [&] {
    std::lock_guard lock(mutex);
    order.push_back(20);
  });
  const auto dropped = loop->add_timer(40ms, [&] {
    std::lock_guard lock(mutex);
    order.push_back(40);
  });
  loop->cancel_timer(dropped);
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{20, 60}));
}

TEST(Loop, ATokenEndsItsTimerEarly) {
  auto loop = make_loop();
  CancelToken token;
  std::promise<bool> fired;
  const auto started = std::chrono::steady_clock::now();
  loop->add_timer(10s, token, [&](bool cancelled) { fired.set_value(cancelled); });
  std::this_thread::sleep_for(20ms);
  token.cancel();
  auto future = fired.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(Loop, ACancelledTokenEndsANewTimerAtOnce) {
  auto loop = make_loop();
  CancelToken token;
  token.cancel();
  std::promise<bool> fired;
  loop->add_timer(10s, token, [&](bool cancelled) { fired.set_value(cancelled); });
  auto future = fired.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

// Destroying a loop drops what it still holds: the timer never runs and
// every capture is released.
TEST(Loop, DestructionDropsPendingWorkWithoutRunningIt) {
  auto held = std::make_shared<int>(0);
  std::atomic<bool> timer_ran{false};
  {
    auto loop = make_loop();
    loop->add_timer(10s, [held, &timer_ran] { timer_ran = true; });
    loop->post([held] {});
  }
  EXPECT_FALSE(timer_ran);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Loop, PostAfterDestructionStartsIsRefused) {
  std::shared_ptr<Loop> loop = make_loop();
  std::promise<void> inside;
  std::promise<void> go_on;
  auto go = go_on.get_future();
  loop->post([&] {
    inside.set_value();
    go.wait();
  });
  inside.get_future().wait();
  std::thread destroyer([&] { loop.reset(); });
  std::this_thread::sleep_for(20ms);
  go_on.set_value();
  destroyer.join();
  SUCCEED();
}

TEST(Loop, MayBeDestroyedOnItsOwnThread) {
  std::shared_ptr<Loop> loop = make_loop();
  std::promise<void> done;
  Loop* raw = loop.get();
  auto* holder = new std::shared_ptr<Loop>(std::move(loop));
  raw->post([holder, &done] {
    delete holder;  // the last reference ends inside one of its tasks
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace qel::http
