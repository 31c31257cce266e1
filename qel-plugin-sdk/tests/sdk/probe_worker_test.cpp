// The worker design through the probe's real entry: the host polls from its
// own thread while the probe's work runs on the thread the SDK started.
#include <chrono>
#include <thread>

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
  const json::Value seen = details(outcome);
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
  harness::ToolOutcome finished;
  finished.text = final.text;
  EXPECT_EQ(details(finished)["cancelled"], true);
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
