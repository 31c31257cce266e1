// The test runner, which doubles as the child program of the process tests.
#include <gtest/gtest.h>

#include <string_view>

#include "test_child.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--child") {
    return qel::platform::testing::child_main(argc - 2, argv + 2);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
