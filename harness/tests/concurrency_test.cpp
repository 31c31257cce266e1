// Host functions called from many threads at once: plug-in threads making
// runtime actions and sending progress, host threads driving calls, and two
// hosts driven side by side.
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace qel::harness::testing {
namespace {

// Eight threads with 50 actions each make 400. The tool tallies the status of every action, so one
// "0" entry holding 400 means that no action got a different answer.
TEST(Concurrency, RuntimeActionsAndProgressFromPluginThreads) {
  Host host;
  load_ok(host, kThreaded);
  auto outcome = host.call_tool("spin", Value{{"threads", 8}, {"actions", 50}});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_EQ(outcome->status, 1u) << outcome->text;
  EXPECT_EQ(tool_reply(*outcome).details["statuses"], (Value{{"0", 400}}));

  // A set folds equal texts together, so a request recorded twice in place of another would leave
  // fewer than 400 entries.
  std::set<std::string> texts;
  for (const ActionRecord& a : host.actions()) {
    EXPECT_EQ(a.action, 1u);
    EXPECT_EQ(a.ctx, host.runtime_ctx());
    texts.insert(a.request);
  }
  EXPECT_EQ(texts.size(), 400u);  // every request recorded once, none torn
  size_t progress = 0;
  for (const PollOutcome& poll : outcome->polls) progress += poll.progress.size();
  // Only an upper bound: progress that no poll delivered is accepted, while duplicates that push
  // the total past 400 are not.
  EXPECT_LE(progress, 400u);
  EXPECT_TRUE(host.breaches().empty());
}

TEST(Concurrency, HostThreadsDriveCallsAtOnce) {
  Host host;
  load_ok(host, kWellBehaved);
  load_ok(host, kThreaded);
  std::vector<std::thread> threads;
  // Each thread writes only its own int element, so no lock is needed. A std::vector<bool> would
  // pack neighbours into shared bytes and make these writes race.
  std::vector<int> finished(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Threads 0, 2 and 4 spin while 1, 3 and 5 act, giving three of each kind.
        const bool spin = t % 2 == 0;
        auto outcome = spin ? host.call_tool("spin", Value{{"threads", 2}, {"actions", 2}})
                            : host.call_tool("act", Value{{"actions", {{{"code", 4}}}}});
        if (outcome.ok() && outcome->status == 1) ++finished[t];
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(finished, std::vector<int>(6, 10));
  // One action is there from loading, 3 threads * 10 calls * (2 * 2) come from spin and 3 * 10
  // from act: 151 in total.
  EXPECT_EQ(host.actions().size(), 1u + 3 * 10 * 4 + 3 * 10);
  EXPECT_TRUE(host.breaches().empty());
}

TEST(Concurrency, TwoHostsDrivenSideBySide) {
  Host first;
  Host second;
  load_ok(first, kWellBehaved);
  load_ok(second, kThreaded);
  std::thread other([&] {
    for (int i = 0; i < 20; ++i)
      (void)second.call_tool("spin", Value{{"threads", 3}, {"actions", 5}});
  });
  for (int i = 0; i < 20; ++i)
    (void)first.call_tool("act", Value{{"actions", {{{"code", 1}, {"request", {{"text", "x"}}}}}}});
  other.join();
  EXPECT_EQ(first.actions().size(), 1u + 20);
  // 20 calls of 3 threads with 5 actions each give 300, and none of them may show up in the first
  // host's 21.
  EXPECT_EQ(second.actions().size(), 20u * 15);
  EXPECT_TRUE(first.breaches().empty());
  EXPECT_TRUE(second.breaches().empty());
}

}  // namespace
}  // namespace qel::harness::testing
