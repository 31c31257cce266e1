#pragma once
// The code-graph suites' fixture: the plug-in loaded in the harness, a
// temporary project, the log the stand-in program writes there, and the
// check that no program started for the project outlives its call.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/harness/processes.hpp"
#include "qel/json/json.hpp"

namespace qel::codegraph::testing {

using harness::testing::ScopedEnv;
using harness::testing::TempDir;
using json::Value;

using harness::testing::processes_mentioning;

inline bool process_gone(int pid) {
  return !harness::testing::process_live(pid);
}

// The text item of a successful call's result, which holds just that item.
inline std::string result_text(const harness::ToolOutcome& outcome) {
  harness::testing::ToolReply reply = harness::testing::tool_reply(outcome);
  EXPECT_EQ(reply.result["content"].size(), 1u) << "not a one-item result: " << outcome.text;
  return reply.content;
}

class CodegraphTest : public harness::testing::PluginTest {
 protected:
  void SetUp() override { ASSERT_EQ(load_plugin(QEL_CODEGRAPH_PATH), 0u); }

  void TearDown() override {
    for (const std::string& dir : watched_) {
      EXPECT_EQ(processes_mentioning(dir), std::vector<int>{}) << "left running for " << dir;
    }
    PluginTest::TearDown();
  }

  // A new project directory (a child of a fresh temporary directory, so that
  // its name can be chosen), watched for processes left behind.
  std::string make_project(const std::string& name = "app") {
    roots_.push_back(std::make_unique<TempDir>("qel-codegraph"));
    const std::filesystem::path dir = roots_.back()->path() / name;
    std::filesystem::create_directories(dir);
    watched_.push_back(dir.string());
    return dir.string();
  }

  std::string parent_of(const std::string& project) {
    return std::filesystem::path(project).parent_path().string();
  }

  harness::ToolOutcome call(const std::string& tool, const Value& arguments) {
    auto outcome = host_->call_tool(tool, arguments);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? *outcome : harness::ToolOutcome{};
  }

  harness::ToolOutcome call_raw(const std::string& tool, const std::string& raw) {
    auto outcome = host_->call_tool_raw(tool, raw);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? *outcome : harness::ToolOutcome{};
  }

  static Value at(const std::string& project) { return Value{{"projectPath", project}}; }

 private:
  std::vector<std::unique_ptr<TempDir>> roots_;
  std::vector<std::string> watched_;
};

}  // namespace qel::codegraph::testing
