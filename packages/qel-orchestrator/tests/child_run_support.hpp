#pragma once
// What the suites of child runs share: the fixture that loads the plug-in
// and, at tear-down, checks that no process started during the test is
// still alive, plus small readers of tool results.
//
// The test binary is the program the plug-in starts: its main enters the
// harness's child mode, so a task whose first line is "#qel-child ..."
// tells the child what to do (qel/harness/child_mode.hpp).
#include <gtest/gtest.h>

#include <string>

#include "qel/harness/host.hpp"
#include "qel/harness/plugin_fixture.hpp"

namespace qel::orchestrator::testing {

using harness::CallContext;
using harness::HostOptions;
using harness::ToolOutcome;
using harness::Value;

// The first content text of a result JSON; the text itself when it is not
// a result.
std::string result_text(const std::string& result_json);
// The result's details; null when absent.
Value result_details(const std::string& result_json);

class OrchestratorChildTest : public harness::testing::PluginTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new host with `options`, the plug-in loaded into it.
  void load(HostOptions options = {});
  // One whole call; a harness failure fails the test.
  ToolOutcome call(const std::string& tool, const Value& arguments,
                   const CallContext& context = {});
  ToolOutcome call_raw(const std::string& tool, const std::string& raw,
                       const CallContext& context = {});
  // Live processes started during this test (children, their descendants,
  // verify commands).
  std::vector<long> tree_processes() const;

 private:
  std::unique_ptr<harness::testing::ScopedEnv> marker_;
  std::string marker_value_;
};

// Ids of live processes (not zombies) other than this one whose
// environment holds `entry` ("NAME=value").
std::vector<long> processes_with_environment(const std::string& entry);

}  // namespace qel::orchestrator::testing
