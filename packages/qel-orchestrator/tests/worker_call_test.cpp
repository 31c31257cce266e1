// The tool-call adapter around calls that take time: what a poll shows
// while the body runs, what it shows once the body has ended, and release
// of a running call.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "child_run_support.hpp"
#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::orchestrator::testing {
namespace {

using namespace std::chrono_literals;
using harness::testing::TempDir;

class OrchestratorWorkerCall : public OrchestratorChildTest {
 protected:
  void SetUp() override {
    OrchestratorChildTest::SetUp();
    load();
  }

  uint64_t start(const std::string& tool, const Value& arguments) {
    Value sent = arguments;
    sent["__qel"] = Value{{"sessionId", "worker-call"}, {"runtimeHandle", 7}};
    auto token = host_->start(tool, json::write(sent));
    EXPECT_TRUE(token.ok());
    return token.ok() ? *token : 0;
  }
  harness::PollOutcome poll(const std::string& tool, uint64_t token) {
    auto polled = host_->poll(tool, token);
    EXPECT_TRUE(polled.ok());
    return polled.ok() ? *polled : harness::PollOutcome{};
  }
  static bool wait_for_file(const std::filesystem::path& path) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(path)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Processes of the trees this test started that are still alive.
  static std::vector<long> tree_left() {
    return processes_with_environment("QEL_ORCHESTRATOR_TEST_TREE=" + std::to_string(::getpid()));
  }

  TempDir dir_{"qel-orchestrator-worker"};
};

TEST_F(OrchestratorWorkerCall, AFinishedBodyAnswersItsResultAtTheFirstPoll) {
  const auto touched = dir_ / "done";
  const uint64_t token =
      start("subagent", Value{{"task", "#qel-child touch=" + touched.string() + " say=ok"}});
  ASSERT_TRUE(wait_for_file(touched));
  // The progress line sent before the child started is dropped with the
  // result that followed it. The child still has to exit and its answer be
  // read: time enough for that on a loaded machine under a sanitizer.
  std::this_thread::sleep_for(3s);
  const harness::PollOutcome first = poll("subagent", token);
  EXPECT_EQ(first.status, 1u);
  EXPECT_EQ(tool_reply(first).content,
            "[subagent role=worker turns<=8 timeout=300s provider=- model=-]\nok");
  ASSERT_TRUE(host_->release("subagent", token).ok());
}

TEST_F(OrchestratorWorkerCall, APollShowsOnlyTheLatestProgress) {
  const auto first_done = dir_ / "a";
  const Value nodes =
      Value::array({Value{{"id", "a"}, {"task", "#qel-child touch=" + first_done.string()}},
                    Value{{"id", "b"}, {"task", "#qel-child sleep=6000"}}});
  const uint64_t set = start("plan", Value{{"action", "set"}, {"nodes", nodes}});
  harness::PollOutcome answer;
  do answer = poll("plan", set);
  while (answer.status == 0);
  ASSERT_EQ(answer.status, 1u) << answer.text;
  ASSERT_TRUE(host_->release("plan", set).ok());

  const uint64_t wave = start("dispatch", Value{{"maxParallel", 1}});
  ASSERT_TRUE(wait_for_file(first_done));
  // Until a's child has ended and b's progress line came after a's, well
  // inside b's sleep even on a loaded machine under a sanitizer.
  std::this_thread::sleep_for(2500ms);
  harness::PollOutcome shown = poll("dispatch", wave);
  ASSERT_EQ(shown.status, 0u) << shown.text;
  EXPECT_EQ(tool_reply(shown).content, "[dispatch] running 1 node(s): b");
  shown = poll("dispatch", wave);
  EXPECT_EQ(shown.status, 0u);
  EXPECT_EQ(shown.text, "") << "each progress line is shown once";
  do shown = poll("dispatch", wave);
  while (shown.status == 0);
  EXPECT_EQ(shown.status, 1u) << shown.text;
  EXPECT_TRUE(tool_reply(shown).content.starts_with("dispatched 2 node(s)\n\n2/2 done"));
  ASSERT_TRUE(host_->release("dispatch", wave).ok());
}

TEST_F(OrchestratorWorkerCall, ReleaseReturnsOnceTheRunningBodyHasEnded) {
  struct Case {
    const char* what;
    std::chrono::milliseconds before_release;
  };
  const Case cases[] = {{"at once", 0ms}, {"while the child sleeps", 500ms}};
  for (const Case& c : cases) {
    const uint64_t token = start("subagent", Value{{"task", "#qel-child sleep=30000"}});
    std::this_thread::sleep_for(c.before_release);
    const auto released_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(host_->release("subagent", token).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - released_at, 2s) << c.what;
    EXPECT_TRUE(tree_left().empty()) << c.what << ": the child outlived the release";
    const harness::PollOutcome after = poll("subagent", token);
    EXPECT_EQ(after.status, 2u) << c.what;
    EXPECT_EQ(after.text, "invalid or destroyed tool handle") << c.what;
  }
}

}  // namespace
}  // namespace qel::orchestrator::testing
