// The host releases a call from a second thread while a first thread is
// still inside one of its polls. Once release has returned the host may
// free everything the call was tied to, so nothing of the poll may reach
// the host after it: no runtime action, no reply still to be handed back.
//
// Each plug-in whose poll talks to the host is held inside its first
// runtime action until the test lets it go; the release must not return
// while the poll is held. A plug-in whose poll never calls the host is
// raced instead: its poll and the release run at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "test_gate.hpp"

namespace {

using namespace std::chrono_literals;
using qel::harness::ActionRecord;
using qel::harness::ActionReply;
using qel::harness::HostOptions;

enum class PollHold {
  FirstRuntimeAction,  // the poll waits inside its first runtime action
  NoHostCall,          // the poll makes no host call: poll and release race
};

struct ReleaseCase {
  const char* plugin_name;
  const char* plugin_path;
  const char* tool;
  std::string arguments;
  PollHold hold;
};

std::vector<ReleaseCase> release_cases(const std::string& project) {
  return {
      {"ask_user", QEL_ASK_USER_PATH, "ask_user", R"({"question":"Name?"})",
       PollHold::FirstRuntimeAction},
      {"goal", QEL_GOAL_PATH, "goal", R"({"action":"show"})", PollHold::FirstRuntimeAction},
      {"todo", QEL_TODO_PATH, "todo", R"({"action":"list"})", PollHold::FirstRuntimeAction},
      {"plan mode", QEL_PLAN_MODE_PATH, "plan_mode_start", "{}", PollHold::FirstRuntimeAction},
      {"permissions", QEL_PERMISSIONS_PATH, "permissions",
       R"({"action":"list","cwd":")" + project + R"("})", PollHold::NoHostCall},
  };
}

using qel::test_support::Gate;

// What the host saw of the call, each moment numbered in one order.
struct HostLog {
  std::atomic<uint64_t> clock{0};
  std::atomic<uint64_t> actions_begun{0};
  std::atomic<uint64_t> last_action_end{0};
};

class ReleaseDuringPollTest : public qel::harness::testing::PluginTest {
 protected:
  void run_case(const ReleaseCase& c) {
    HostLog log;
    Gate held;    // the poll is inside its first runtime action
    Gate let_go;  // the test lets that action be answered
    HostOptions options;
    options.action_override = [&](uint32_t, const std::string&,
                                  void*) -> std::optional<ActionReply> {
      if (log.actions_begun.fetch_add(1) == 0 && c.hold == PollHold::FirstRuntimeAction) {
        held.open();
        let_go.wait();
      }
      return std::nullopt;  // the host's services answer
    };
    options.on_action = [&](const ActionRecord&) { log.last_action_end = ++log.clock; };
    make_host(std::move(options));
    ASSERT_EQ(load_plugin(c.plugin_path, {}, true), 0u);

    auto token = host_->start(c.tool, c.arguments);
    ASSERT_TRUE(token.ok()) << token.error();

    Gate polling;
    std::thread poller([&] {
      polling.open();
      auto polled = host_->poll(c.tool, *token);
      EXPECT_TRUE(polled.ok()) << polled.error();
    });
    if (c.hold == PollHold::FirstRuntimeAction) {
      held.wait();
    } else {
      polling.wait();
    }

    Gate released;
    uint64_t released_at = 0;
    uint64_t begun_at_release = 0;
    std::vector<std::string> breaches_at_release;
    std::thread releaser([&] {
      EXPECT_TRUE(host_->release(c.tool, *token).ok());
      released_at = ++log.clock;
      begun_at_release = log.actions_begun.load();
      // A reply the poll still has to hand back shows here as unreleased.
      breaches_at_release = host_->breaches();
      released.open();
    });
    if (c.hold == PollHold::FirstRuntimeAction) {
      // The limit only gives a release that does not wait the time to come
      // back; one that waits never does while the poll is held.
      EXPECT_FALSE(released.wait_for(300ms)) << "release returned during the poll";
      let_go.open();
    }
    poller.join();
    releaser.join();

    EXPECT_EQ(log.actions_begun.load(), begun_at_release) << "runtime action after release";
    EXPECT_LT(log.last_action_end.load(), released_at) << "runtime action ended after release";
    EXPECT_TRUE(breaches_at_release.empty()) << ::testing::PrintToString(breaches_at_release);
    if (c.hold == PollHold::FirstRuntimeAction) EXPECT_GT(log.actions_begun.load(), 0u);
    // The host's callbacks see this case's locals: it goes with them.
    expect_no_breach(*host_);
    host_.reset();
  }
};

TEST_F(ReleaseDuringPollTest, NothingOfThePollReachesTheHostAfterRelease) {
  qel::harness::testing::TempDir root("qel-release-poll");
  const qel::harness::testing::ScopedEnv agent_dir("QEL_AGENT_DIR", (root / "agent").string());
  const qel::harness::testing::ScopedEnv home("HOME", (root / "home").string());
  for (const ReleaseCase& c : release_cases(root.path().string())) {
    SCOPED_TRACE(c.plugin_name);
    run_case(c);
  }
}

}  // namespace
