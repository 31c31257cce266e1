// The main of plug-in suites whose plug-in starts "the program that loaded
// it": the test binary doubles as that program in child mode.
#include <gmock/gmock.h>

#include "qel/harness/child_mode.hpp"

int main(int argc, char** argv) {
  if (auto code = qel::harness::run_child_mode_if_asked(argc, argv)) return *code;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
