#include "qel/text/white_space.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::text {
namespace {

TEST(TrimUnicodeWhitespace, TrimsEveryWhiteSpaceCodePointFromBothEnds) {
  const std::vector<std::string> spaces = {"\t",           "\n",           "\v",
                                           "\f",           "\r",           " ",
                                           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                           "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                                           "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                           "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const auto& space : spaces) {
    EXPECT_EQ(trim_unicode_whitespace(space + "a b" + space), "a b") << space;
    EXPECT_TRUE(is_blank(space + space)) << space;
  }
}

TEST(TrimUnicodeWhitespace, KeepsWhatIsNotWhiteSpace) {
  // Zero-width space and the byte-order mark are format characters.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                    "a"),
            "\xE2\x80\x8B"
            "a");
  EXPECT_EQ(trim_unicode_whitespace("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
  EXPECT_EQ(trim_unicode_whitespace(" \xFF "), "\xFF");
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
  EXPECT_TRUE(is_blank(""));
}

}  // namespace
}  // namespace qel::text
