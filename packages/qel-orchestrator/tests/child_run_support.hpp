#pragma once
// What the suites of child runs add to the orchestrator fixture: at
// tear-down, a check that no process started during the test is still
// alive.
//
// The test binary is the program the plug-in starts: its main enters the
// harness's child mode, so a task whose first line is "#qel-child ..."
// tells the child what to do (qel/harness/child_mode.hpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orchestrator_fixture.hpp"
#include "qel/harness/plugin_fixture.hpp"

namespace qel::orchestrator::testing {

// Child-run suites load the plug-in themselves, with the host options they need.
class OrchestratorChildTest : public OrchestratorTest {
 protected:
  OrchestratorChildTest() : OrchestratorTest(Loading::kBySuite) {}

  void SetUp() override;
  void TearDown() override;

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
