// A plug-in's own thread meets a fault by the policy named at its start.
#include "qel/sdk/plugin_thread.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qel::sdk {
namespace {

TEST(PluginThread, ContainedEndsTheThreadAndKeepsWhatTheBodySet) {
  // Holds the answer for a fault from the start: a body that throws early leaves it standing, and
  // one that finishes overwrites it.
  std::string outcome = "fault answer";
  bool before_fault = false;
  ::testing::internal::CaptureStderr();
  auto started = start_plugin_thread(ThreadPolicy::contained, "contained", [&] {
    before_fault = true;
    throw std::runtime_error("lost");
  });
  ASSERT_TRUE(started) << started.error();
  // Joining comes before the reads because it makes the thread's writes visible here.
  started->join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(before_fault);
  EXPECT_EQ(outcome, "fault answer");

  auto finished = start_plugin_thread(ThreadPolicy::contained, "", [&] { outcome = "done"; });
  ASSERT_TRUE(finished) << finished.error();
  finished->join();
  EXPECT_EQ(outcome, "done");
}

TEST(PluginThreadDeathTest, GuardedEndsTheProcessWithOneLine) {
  // This style runs the death test in a freshly started copy of the test program, which suits code
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto fault_in = [](std::string_view name) {
    auto started =
        start_plugin_thread(ThreadPolicy::guarded, name, [] { throw std::logic_error("broken"); });
    // Without the join the statement could return before the thread faults, and the death test
    // would see a process that survived.
    if (started) started->join();
  };
  EXPECT_DEATH(fault_in("qel-goal-start"), "qel plug-in fault in qel-goal-start: broken");
  // An empty name is replaced by "plug-in thread" in the line.
  EXPECT_DEATH(fault_in(""), "qel plug-in fault in plug-in thread: broken");
}

}  // namespace
}  // namespace qel::sdk
