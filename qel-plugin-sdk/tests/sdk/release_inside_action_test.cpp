// The host releases a call from inside one of the call's own runtime
// actions, on the thread that made it. Release cannot wait for that thread
// and returns at once; once the action returns the call's host state may be
// gone, so the plug-in must make no further host call for it.
//
// Each plug-in here makes more than one runtime action for a call; the
// first one releases the call, and nothing may follow it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using qel::harness::ActionReply;
using qel::harness::HostOptions;

// A worker's first action may come before start has returned the token.
uint64_t token_once_known(const std::atomic<uint64_t>& token) {
  while (token.load() == 0) std::this_thread::sleep_for(1ms);
  return token.load();
}

// Where the call's work runs, and so how the test sees it end.
enum class Work {
  InsidePoll,  // the poll itself: it has ended when the poll returns
  OwnThread,   // a worker thread: it writes its outcome to a file as it ends
};

struct InsideCase {
  const char* plugin_name;
  const char* plugin_path;
  const char* tool;
  std::string arguments;
  Work work;
};

std::vector<InsideCase> inside_cases(const std::string& report) {
  return {
      {"todo add", QEL_TODO_PATH, "todo", R"({"action":"add","text":"Write tests"})",
       Work::InsidePoll},
      {"plan mode start", QEL_PLAN_MODE_PATH, "plan_mode_start", "{}", Work::InsidePoll},
      {"ask_user", QEL_ASK_USER_PATH, "ask_user", R"({"question":"Name?"})", Work::InsidePoll},
      {"goal", QEL_GOAL_PATH, "goal", R"({"action":"show"})", Work::InsidePoll},
      {"worker", QEL_PROBE_PATH, "probe_worker",
       R"({"action":18,"times":3,"reportTo":")" + report + R"("})", Work::OwnThread},
  };
}

class ReleaseInsideActionTest : public qel::harness::testing::PluginTest {
 protected:
  void run_case(const InsideCase& c, const std::string& report) {
    std::filesystem::remove(report);
    std::atomic<uint64_t> token{0};
    std::atomic<int> actions{0};
    std::atomic<int> releasing_action{0};
    HostOptions options;
    options.action_override = [&](uint32_t, const std::string&,
                                  void*) -> std::optional<ActionReply> {
      const int number = ++actions;
      if (number == 1) {
        EXPECT_TRUE(host_->release(c.tool, token_once_known(token)).ok());
        releasing_action = number;
      }
      return std::nullopt;  // the host's services answer
    };
    make_host(std::move(options));
    ASSERT_EQ(load_plugin(c.plugin_path, {}, true), 0u);

    auto started = host_->start(c.tool, c.arguments);
    ASSERT_TRUE(started.ok()) << started.error();
    token = *started;
    auto polled = host_->poll(c.tool, *started);
    ASSERT_TRUE(polled.ok()) << polled.error();
    if (c.work == Work::OwnThread) {
      while (!std::filesystem::exists(report)) std::this_thread::sleep_for(1ms);
      // Written as the work ends: what it did after the release is known.
      EXPECT_NE(qel::harness::testing::read_file(report).find("was released"), std::string::npos)
          << qel::harness::testing::read_file(report);
    }

    EXPECT_EQ(releasing_action.load(), 1) << "the call made no runtime action";
    EXPECT_EQ(actions.load(), 1) << "runtime actions after the one that released the call";
    EXPECT_EQ(host_->poll(c.tool, *started)->text, "invalid or destroyed tool handle");
    // The host's callbacks see this case's locals: it goes with them.
    expect_no_breach(*host_);
    host_.reset();
  }
};

TEST_F(ReleaseInsideActionTest, NothingOfTheCallFollowsTheActionThatReleasedIt) {
  qel::harness::testing::TempDir root("qel-release-inside");
  const qel::harness::testing::ScopedEnv agent_dir("QEL_AGENT_DIR", (root / "agent").string());
  const qel::harness::testing::ScopedEnv home("HOME", (root / "home").string());
  const std::string report = (root / "worker-outcome.txt").string();
  for (const InsideCase& c : inside_cases(report)) {
    SCOPED_TRACE(c.plugin_name);
    run_case(c, report);
  }
}

// A call the host makes inside the releasing action is another call: its
// own runtime action still reaches the host, and only the released one is
// held back once the action returns.
TEST_F(ReleaseInsideActionTest, ACallMadeInsideTheReleasingActionStillReachesTheHost) {
  qel::harness::testing::TempDir root("qel-release-nested");
  const std::string report = (root / "worker-outcome.txt").string();
  std::atomic<uint64_t> token{0};
  std::atomic<int> nested_actions{0};
  std::atomic<int> later_actions{0};
  std::atomic<bool> releasing{false};
  std::atomic<bool> released{false};
  // 0 until the nested call has ended, then its final status.
  std::atomic<uint32_t> nested_status{0};
  HostOptions options;
  options.action_override = [&](uint32_t, const std::string&, void*) -> std::optional<ActionReply> {
    if (released) ++later_actions;
    if (releasing.exchange(true)) {
      ++nested_actions;
      return std::nullopt;
    }
    EXPECT_TRUE(host_->release("probe_worker", token_once_known(token)).ok());
    auto outcome = host_->call_tool("probe_runtime", qel::json::Value{{"action", 18}});
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    if (outcome.ok()) nested_status = outcome->status;
    released = true;
    return std::nullopt;
  };
  make_host(std::move(options));
  ASSERT_EQ(load_plugin(QEL_PROBE_PATH, {}, true), 0u);
  auto started =
      host_->start("probe_worker", R"({"action":18,"times":3,"reportTo":")" + report + R"("})");
  ASSERT_TRUE(started.ok()) << started.error();
  token = *started;
  while (!std::filesystem::exists(report)) std::this_thread::sleep_for(1ms);

  EXPECT_EQ(nested_status.load(), 1u);
  EXPECT_EQ(nested_actions.load(), 1);
  EXPECT_EQ(later_actions.load(), 0);
  expect_no_breach(*host_);
  host_.reset();
}

}  // namespace
