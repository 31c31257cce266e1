#include "qel/platform/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qel::platform {
namespace {

TEST(Random, FillsTheWholeBufferWithFreshBytesEachTime) {
  std::vector<std::uint8_t> first(4096, 0), second(4096, 0);
  ASSERT_TRUE(fill_random(first));
  ASSERT_TRUE(fill_random(second));
  EXPECT_NE(first, second);
  // 4096 zero bytes from a working source has probability 2^-32768.
  EXPECT_NE(first, std::vector<std::uint8_t>(4096, 0));
  std::array<std::uint8_t, 0> none{};
  EXPECT_TRUE(fill_random(none));
}

}  // namespace
}  // namespace qel::platform
