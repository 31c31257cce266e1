// The tool-call adapter as the host drives it: handles, the final answer
// given once, cancel and release.
#include "orchestrator_fixture.hpp"

namespace qel::orchestrator::testing {
namespace {

class OrchestratorToolCall : public OrchestratorTest {
 protected:
  // Polls until the call gives a final answer.
  harness::PollOutcome poll_to_end(const std::string& tool, uint64_t token) {
    for (;;) {
      auto polled = host_->poll(tool, token);
      EXPECT_TRUE(polled.ok());
      if (!polled.ok() || polled->status != 0)
        return polled.ok() ? *polled : harness::PollOutcome{};
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(OrchestratorToolCall, HandlesThatAreNotCalls) {
  for (const char* tool : {"subagent", "plan", "dispatch"}) {
    auto null = host_->poll(tool, 0);
    EXPECT_EQ(null->status, 2u);
    EXPECT_EQ(null->text, "null package handle");
    auto unknown = host_->poll(tool, 987654);
    EXPECT_EQ(unknown->status, 2u);
    EXPECT_EQ(unknown->text, "invalid or destroyed tool handle");
    // Cancel and release of unknown tokens are ignored.
    EXPECT_TRUE(host_->cancel(tool, 987654).ok());
    EXPECT_TRUE(host_->release(tool, 987654).ok());
  }
}

TEST_F(OrchestratorToolCall, FinalAnswerIsGivenOnceThenTheHandleIsGone) {
  auto token = host_->start("plan", R"({"action":"show"})");
  ASSERT_TRUE(token.ok());
  const harness::PollOutcome final = poll_to_end("plan", *token);
  EXPECT_EQ(final.status, 1u);
  auto again = host_->poll("plan", *token);
  EXPECT_EQ(again->status, 2u);
  EXPECT_EQ(again->text, "package tool polled after completion");
  ASSERT_TRUE(host_->release("plan", *token).ok());
  auto released = host_->poll("plan", *token);
  EXPECT_EQ(released->text, "invalid or destroyed tool handle");
  ASSERT_TRUE(host_->release("plan", *token).ok());
}

TEST_F(OrchestratorToolCall, FailuresCarryTheBodysTextUnchanged) {
  auto token = host_->start("plan", R"({"action":"drop"})");
  ASSERT_TRUE(token.ok());
  const harness::PollOutcome final = poll_to_end("plan", *token);
  EXPECT_EQ(final.status, 2u);
  EXPECT_EQ(final.text, "unknown plan action `drop` (expected set, update, show)");
  EXPECT_EQ(host_->poll("plan", *token)->text, "package tool polled after completion");
  ASSERT_TRUE(host_->release("plan", *token).ok());
}

TEST_F(OrchestratorToolCall, ArgumentsThatAreNotJsonOrNotUtf8) {
  // Not JSON reads as null: a show without a session.
  Answer answer = ask_raw("plan", "{oops");
  EXPECT_EQ(answer.status, 1u);
  EXPECT_EQ(answer.text, "plan is empty");
  // Ill-formed bytes become U+FFFD before the text is read.
  answer = ask_raw("plan", "{\"action\":\"s\xffow\"}");
  EXPECT_EQ(answer.status, 2u);
  EXPECT_EQ(answer.text, "unknown plan action `s\xef\xbf\xbdow` (expected set, update, show)");
}

TEST_F(OrchestratorToolCall, ManyCallsAtOnce) {
  std::vector<uint64_t> tokens;
  for (int i = 0; i < 32; ++i) {
    auto token = host_->start(i % 2 == 0 ? "plan" : "dispatch", "{}");
    ASSERT_TRUE(token.ok());
    tokens.push_back(*token);
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string tool = i % 2 == 0 ? "plan" : "dispatch";
    if (i % 3 == 0) {
      // Released before anyone polled: release returns once the worker ended.
      ASSERT_TRUE(host_->release(tool, tokens[i]).ok());
      continue;
    }
    EXPECT_NE(poll_to_end(tool, tokens[i]).status, 0u);
    ASSERT_TRUE(host_->release(tool, tokens[i]).ok());
  }
}

}  // namespace
}  // namespace qel::orchestrator::testing
