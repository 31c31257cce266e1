#pragma once
// The fixture of the tests that start children: each test must end with no
// descriptor and no child left over.
#include <gtest/gtest.h>

#include "qel/platform/run.hpp"
#include "test_child.hpp"

namespace qel::platform::testing {

class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override { descriptors_ = open_descriptor_count(); }
  void TearDown() override {
    EXPECT_EQ(open_descriptor_count(), descriptors_) << "a descriptor leaked";
    EXPECT_TRUE(has_no_children()) << "a child was left running or unreaped";
  }

  // Starts `command` and runs it to its end; a failure to start or to run
  // fails the test and gives an empty outcome.
  static RunOutcome run(Command command, const RunOptions& options = {}) {
    auto child = start(command);
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    auto outcome = run_to_exit(*child, options);
    EXPECT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(child->active());
    return outcome ? std::move(*outcome) : RunOutcome{};
  }

 private:
  int descriptors_ = 0;
};

}  // namespace qel::platform::testing
