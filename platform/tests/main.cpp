// The test runner, which doubles as the child program of the process tests.
#include <gtest/gtest.h>

#include <string_view>

#include "test_child.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--child") {
    return qel::platform::testing::child_main(argc - 2, argv + 2);
  }
  ::testing::InitGoogleTest(&argc, argv);
  // The first start opens the one descriptor the layer keeps for the life
  // of the process (the job supervisor's program); the tests count the
  // descriptors a start leaves open, so it is opened before any of them.
  if (auto warm_up = qel::platform::start(qel::platform::testing::self_command({"exit", "0"}))) {
    warm_up->close();
  }
  return RUN_ALL_TESTS();
}
