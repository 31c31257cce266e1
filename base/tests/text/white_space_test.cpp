/*
 * Checks white space trimming at both ends of a text, including texts that are not valid UTF-8.
 * Fixed tables cover the white space characters, look-alikes that must stay, and broken sequences
 * at the ends. The last test then compares the trimmer with a plain front-to-back reading, built
 * on decode_scalar, over every five-byte mix of a small alphabet.
 */
#include "qel/text/white_space.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "qel/text/utf8.hpp"

namespace qel::text {
namespace {

TEST(TrimUnicodeWhitespace, TrimsEveryWhiteSpaceCodePointFromBothEnds) {
  // The run U+2000 to U+200A is sampled at its two ends and at U+2005.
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

// The literals below are split before the letter a because it is a hex digit and would otherwise
// join the escape.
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

// Reads every scalar from the front, an ill-formed byte on its own: what
// trimming must agree with, whichever way it finds the ends.
std::string_view trimmed_reading_all(std::string_view text) {
  // Start values that mean nothing was kept yet. For " a " only offset 1 is kept, so begin becomes
  // 1 and end 2.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Scalar c = decode_scalar(text, at);
    const std::size_t width = c.well_formed ? c.length : 1;
    if (!c.well_formed || !is_unicode_white_space(c.value)) {
      begin = std::min(begin, at);
      end = at + width;
    }
    at += width;
  }
  // Taken for empty and all-white texts. In the latter end is still 0, so end - begin would wrap
  // around.
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

TEST(TrimUnicodeWhitespace, IllFormedBytesAtTheEndsAreKept) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // In a E2 E2 80 A8 the last three bytes form U+2028 and go, while the first E2 belongs to no
  // character and stays.
  const std::vector<Case> cases = {
      {"a\xE2\x80\xA8", "a"},
      {"a\xE2\x80", "a\xE2\x80"},
      {"a\xE2\xE2\x80\xA8", "a\xE2"},
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {"a\xF0\x80\x80\x80", "a\xF0\x80\x80\x80"},
      {" \x80 ", "\x80"},
      {"\xC2\xA0\xC2", "\xC2"},
      {"\xA0 \xC2\xA0", "\xA0"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << c.text;
}

TEST(TrimUnicodeWhitespace, AgreesWithReadingEveryScalarOnAllShortMixes) {
  // Spaces, parts of multi-byte white space and of other sequences, and
  // bytes that never start one.
  const std::string bytes = " a\x80\xA8\xA0\x85\xE2\xC2\xFF";
  // Five bytes hold a whole three-byte space with two more bytes around it; nine choices for each
  // make 9^5 = 59049 texts.
  std::string text(5, ' ');
  std::size_t total = 1;
  for (std::size_t i = 0; i < text.size(); ++i) total *= bytes.size();
  for (std::size_t n = 0; n < total; ++n) {
    // The digits of n in base nine pick the bytes, lowest digit first: 10 gives 1, 1, 0, 0, 0,
    // which is two letters and three spaces.
    std::size_t rest = n;
    for (char& byte : text) {
      byte = bytes[rest % bytes.size()];
      rest /= bytes.size();
    }
    ASSERT_EQ(trim_unicode_whitespace(text), trimmed_reading_all(text))
        << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace qel::text
