// The worker design through the probe's real entry: the host polls from its
// own thread while the probe's work runs on the thread the SDK started.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "probe_fixture.hpp"

namespace qel::sdk::testing {
namespace {

using namespace std::chrono_literals;

class ProbeWorkerTest : public ProbeTest {
 protected:
  void SetUp() override { load_probe(); }

  harness::PollOutcome poll_until_final(uint64_t token) {
    for (;;) {
      auto outcome = host_->poll("probe_worker", token);
      EXPECT_TRUE(outcome.ok()) << outcome.error();
      if (!outcome.ok() || outcome->status != 0)
        return outcome.ok() ? *outcome : harness::PollOutcome{};
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST_F(ProbeWorkerTest, FinishesWithTheWorksOutcomeAndItsLatestProgress) {
  harness::CallContext context;
  context.call_id = "call-w";
  const auto outcome = call(
      "probe_worker", json::Value::object({{"progress", json::Value::array({"a", "b"})}}), context);
  EXPECT_EQ(outcome.status, 1u);
  const json::Value seen = tool_reply(outcome).details;
  EXPECT_EQ(seen["callId"], "call-w");
  EXPECT_EQ(seen["cancelled"], false);
  // Code mode's engine needs a 2 MiB stack; the probe asks for it.
  EXPECT_GE(seen["stack"].get<uint64_t>(), uint64_t{2} << 20);
  std::vector<std::string> progress;
  for (const auto& poll : outcome.polls) {
    progress.insert(progress.end(), poll.progress.begin(), poll.progress.end());
  }
  // Whichever polls saw it, the last progress shown is the latest offered.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "b");
  EXPECT_LE(progress.size(), 2u);
}

TEST_F(ProbeWorkerTest, MakesRuntimeActionsFromItsOwnThread) {
  const auto outcome =
      call("probe_worker", json::Value::object({{"action", 18}, {"request", {{"x", 1}}}}));
  EXPECT_EQ(outcome.status, 1u) << outcome.text;
  const auto actions = host_->actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].action, 18u);
  EXPECT_EQ(actions[0].request, R"({"x":1})");
  EXPECT_EQ(actions[0].ctx, host_->runtime_ctx());
}

TEST_F(ProbeWorkerTest, CancelReachesTheWorkWhichAnswersItself) {
  const uint64_t token = host_->start("probe_worker", R"({"until_cancelled":true})").value();
  EXPECT_EQ(host_->poll("probe_worker", token)->status, 0u);
  ASSERT_TRUE(host_->cancel("probe_worker", token).ok());
  const auto final = poll_until_final(token);
  EXPECT_EQ(final.status, 1u);
  EXPECT_EQ(tool_reply(final).details["cancelled"], true);
  EXPECT_EQ(host_->poll("probe_worker", token)->text, "probe worker polled after completion");
  ASSERT_TRUE(host_->release("probe_worker", token).ok());
  EXPECT_EQ(host_->poll("probe_worker", token)->text, "invalid or destroyed tool handle");
  EXPECT_EQ(host_->poll("probe_worker", 0)->text, "null probe worker handle");
}

// The released work still makes its runtime action once it sees the flag:
// release returns only after that, so the host hears of nothing later.
TEST_F(ProbeWorkerTest, ReleaseOfARunningCallReturnsOnceItsWorkHasEnded) {
  const uint64_t token =
      host_->start("probe_worker", R"({"until_cancelled":true,"action":18})").value();
  EXPECT_EQ(host_->poll("probe_worker", token)->status, 0u);
  ASSERT_TRUE(host_->release("probe_worker", token).ok());
  const auto actions = host_->actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].action, 18u);
  EXPECT_EQ(host_->poll("probe_worker", token)->text, "invalid or destroyed tool handle");
}

// The work is inside a runtime action the host takes its time to answer: a
// release from another host thread waits for that answer and for the work's
// end, and the host's other threads go on meanwhile.
using ProbeWorkerRelease = ProbeTest;

TEST_F(ProbeWorkerRelease, ReleaseDuringASlowRuntimeActionReturnsOnceItIsAnswered) {
  std::mutex lock;
  std::condition_variable changed;
  bool in_action = false;
  bool answer = false;
  harness::HostOptions options;
  options.action_override = [&](uint32_t action, const std::string&,
                                void*) -> std::optional<harness::ActionReply> {
    if (action != 18) return std::nullopt;
    std::unique_lock guard(lock);
    in_action = true;
    changed.notify_all();
    changed.wait(guard, [&] { return answer; });
    return harness::ActionReply{0, "{}"};
  };
  load_probe(options);
  harness::Host& host = *host_;
  const uint64_t token =
      host.start("probe_worker", R"({"action":18,"asCall":true,"__qel":{"runtimeHandle":31}})")
          .value();
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return in_action; });
  }
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    EXPECT_TRUE(host.release("probe_worker", token).ok());
    released = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(released);
  EXPECT_EQ(host.call_tool("probe_worker", json::Value::object()).value().status, 1u);
  {
    std::lock_guard guard(lock);
    answer = true;
    changed.notify_all();
  }
  releaser.join();
  EXPECT_EQ(host.poll("probe_worker", token)->text, "invalid or destroyed tool handle");
}

// Release of a finished, a cancelled, an unknown and a released token.
TEST_F(ProbeWorkerTest, ReleaseOfCallsThatAreNotRunning) {
  const uint64_t finished = host_->start("probe_worker", "{}").value();
  EXPECT_EQ(poll_until_final(finished).status, 1u);
  ASSERT_TRUE(host_->release("probe_worker", finished).ok());
  const uint64_t cancelled =
      host_->start("probe_worker", R"({"until_cancelled":true,"action":18})").value();
  ASSERT_TRUE(host_->cancel("probe_worker", cancelled).ok());
  EXPECT_EQ(poll_until_final(cancelled).status, 1u);
  ASSERT_TRUE(host_->release("probe_worker", cancelled).ok());
  for (uint64_t gone : {finished, cancelled, uint64_t{0}, uint64_t{987654}}) {
    ASSERT_TRUE(host_->release("probe_worker", gone).ok());
    EXPECT_EQ(host_->poll("probe_worker", gone)->status, 2u);
  }
  EXPECT_EQ(host_->actions().size(), 1u);
}

// Host threads start, poll, cancel and release calls at random, some of
// them in a runtime action made with their runtimeHandle: no call reaches
// the host after its release (the fixture fails on any breach).
TEST_F(ProbeWorkerTest, SixteenHostThreadsStartCancelAndReleaseAtRandom) {
  constexpr int kThreads = 16;
  constexpr int kCallsEach = 12;
  std::atomic<uint64_t> next_handle{1000};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kCallsEach; ++i) {
        const json::Value arguments = {{"until_cancelled", random() % 2 == 0},
                                       {"action", 18},
                                       {"asCall", true},
                                       {"progress", json::Value::array({"a"})},
                                       {"__qel", {{"runtimeHandle", next_handle.fetch_add(1)}}}};
        const uint64_t token = host_->start("probe_worker", json::write(arguments)).value();
        switch (random() % 3) {
          case 0:  // released while it may still run
            break;
          case 1:  // cancelled, then released with or without a poll
            EXPECT_TRUE(host_->cancel("probe_worker", token).ok());
            if (random() % 2 == 0) EXPECT_EQ(poll_until_final(token).status, 1u);
            break;
          default:  // polled a few times first
            for (int p = 0; p < 3; ++p) EXPECT_TRUE(host_->poll("probe_worker", token).ok());
            break;
        }
        EXPECT_TRUE(host_->release("probe_worker", token).ok());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(host_->breaches().empty());
}

TEST_F(ProbeWorkerTest, AFaultInTheWorkFailsOnlyThatCall) {
  const auto failed = call("probe_worker", json::Value::object({{"throw", "broken"}}));
  EXPECT_EQ(failed.status, 2u);
  EXPECT_EQ(failed.text, "probe worker panicked");
  EXPECT_EQ(call("probe_worker", json::Value::object()).status, 1u);
}

// A fault that escapes a callback's body ends the process at once with one
// line on standard error, instead of unwinding into the host.
TEST(ProbeGuardDeathTest, AThrowingBodyEndsTheProcessWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        harness::Host host;
        (void)load_fresh(host, kProbePath);
        (void)host.call_tool("probe_simple", json::Value::object({{"throw", "boom"}}));
      },
      "^qel plug-in fault in simple_poll: boom\n$");
}

}  // namespace
}  // namespace qel::sdk::testing
