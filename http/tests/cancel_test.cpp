#include "qel/http/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qel::http {
namespace {

TEST(CancelToken, CopiesShareTheFlagAndCallbacksRunOnce) {
  CancelToken token;
  CancelToken copy = token;
  int calls = 0;
  auto subscription = copy.subscribe([&] { ++calls; });
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_EQ(calls, 1);
}

TEST(CancelToken, SubscribingToACancelledTokenCallsAtOnce) {
  CancelToken token;
  token.cancel();
  int calls = 0;
  auto subscription = token.subscribe([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(CancelToken, AnEndedSubscriptionIsNeverCalled) {
  CancelToken token;
  int calls = 0;
  auto subscription = token.subscribe([&] { ++calls; });
  subscription.reset();
  token.cancel();
  EXPECT_EQ(calls, 0);
}

TEST(CancelToken, ResetWaitsForACallbackRunningOnAnotherThread) {
  for (int round = 0; round < 50; ++round) {
    CancelToken token;
    auto state = std::make_shared<std::atomic<int>>(0);
    auto subscription = token.subscribe([state] {
      state->store(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      state->store(2);
    });
    std::thread canceller([token] { token.cancel(); });
    while (state->load() == 0 && !token.is_cancelled()) std::this_thread::yield();
    subscription.reset();
    const int seen = state->load();
    EXPECT_TRUE(seen == 0 || seen == 2) << seen;  // never in the middle
    canceller.join();
  }
}

}  // namespace
}  // namespace qel::http
