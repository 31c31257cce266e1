/*
 * Feeds byte strings written by hand to the UTF-8 helpers and compares offsets, lengths and values
 * with worked-out answers. The scanning helpers and the decoder are checked first on tables of
 * edge cases; the decoder is then compared with utf8proc over a large generated set. The last two
 * tests cover the search for ill-formed bytes and their replacement, which count ill-formed
 * subparts by the same rule as the decoder. No state is shared between tests, and a failure prints
 * the input through PrintToString because many inputs are not printable text.
 */
#include "qel/text/utf8.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qel::text {
namespace {

TEST(AsciiPrefixLength, FindsTheFirstHighByteWhereverItLies) {
  struct Case {
    std::string text;
    std::size_t from;
    // An offset from the start of the text, not a count from `from`: the 13-byte row read from 10
    // expects 13, not 3.
    std::size_t expected;
  };
  // 37 is four groups of eight bytes and a tail of five, so the loop below puts the high byte at
  // each position of both.
  const std::string ascii(37, 'a');
  std::vector<Case> cases = {
      {"", 0, 0},
      {"abc", 0, 3},
      {"abc", 3, 3},
      {ascii, 0, 37},
      {ascii, 30, 37},
      {"\xC3\xA9", 0, 0},
      // A high byte before `from` is not looked for, even inside the last
      // eight bytes.
      {"abcdefgh\xC3\xA9xyz", 10, 13},
      {"abcdefgh\xC3\xA9xyz", 3, 8},
  };
  // Every place of a high byte in a long line: in a word, in the tail, last.
  for (std::size_t at = 0; at < ascii.size(); ++at) {
    std::string text = ascii;
    text[at] = '\x80';
    cases.push_back({text, 0, at});
    if (at > 0) cases.push_back({text, at - 1, at});
    // Starting just past the high byte must miss it. For the last position, 36, this makes `from`
    // 37, equal to the size, which is a valid start.
    cases.push_back({text, at + 1, ascii.size()});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_prefix_length(c.text, c.from), c.expected)
        << testing::PrintToString(c.text) << " from " << c.from;
  }
}

TEST(DecodeScalar, ReadsEachCharacterOrTheIllFormedSubpartAtItsStart) {
  struct Case {
    std::string text;
    char32_t value;
    std::size_t length;
    // The value alone cannot tell failure: EF BF BD is a proper U+FFFD, the same value that
    // ill-formed input yields.
    bool well_formed;
  };
  // The well-formed rows sit mostly at the limits of each encoded length. Among the others, ED A0
  // 80 would be the surrogate U+D800; after ED the second byte may reach only 9F, so the subpart
  // is ED alone, of length 1.
  const std::vector<Case> cases = {
      {"a", U'a', 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xF0\x9F\x98\x80z", 0x1F600, 4, true},
      // Each ill-formed subpart is as long as the prefix that could still
      // have begun a character.
      {"\x80", 0xFFFD, 1, false},
      {"\xC0\x80", 0xFFFD, 1, false},
      {"\xC2", 0xFFFD, 1, false},
      {"\xC2z", 0xFFFD, 1, false},
      {"\xE0\x80\x80", 0xFFFD, 1, false},
      {"\xE2\x82", 0xFFFD, 2, false},
      {"\xE2\x82z", 0xFFFD, 2, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
      {"\xF0\x9F\x98", 0xFFFD, 3, false},
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    const Scalar got = decode_scalar(c.text, 0);
    EXPECT_EQ(got.value, c.value) << testing::PrintToString(c.text);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(got.well_formed, c.well_formed) << testing::PrintToString(c.text);
  }
  // A character is read where it starts, whatever comes before it.
  const Scalar second = decode_scalar("a\xC3\xA9", 1);
  // C3 gives the bits 00011 and A9 gives 101001, so the value is 3 * 64 + 41 = 233, or 0xE9.
  EXPECT_EQ(second.value, 0xE9u);
  EXPECT_EQ(second.length, 2u);
}

// Code points go from this decoder to utf8proc's tables (case mapping,
// categories): both must take the same sequences as characters, with the
// same values.
TEST(DecodeScalar, AgreesWithUtf8procOnEveryLeadAndSecondByte) {
  // Below, at both ends of, and above the range of a continuation byte.
  const std::array<unsigned char, 4> tails = {0x7F, 0x80, 0xBF, 0xC0};
  // UTF-8 narrows the range of the second byte for some leads, but later bytes need only be
  // continuations. Four samples for each of those suffice, which keeps the run at 256 * 256 * 16 =
  // 1,048,576 inputs.
  for (int lead = 0; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      for (const unsigned char third : tails) {
        for (const unsigned char fourth : tails) {
          const std::array<char, 4> bytes = {static_cast<char>(lead), static_cast<char>(second),
                                             static_cast<char>(third), static_cast<char>(fourth)};
          const std::string_view text(bytes.data(), bytes.size());
          utf8proc_int32_t expected = -1;
          const utf8proc_ssize_t length =
              utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                               static_cast<utf8proc_ssize_t>(text.size()), &expected);
          const Scalar got = decode_scalar(text, 0);
          ASSERT_EQ(got.well_formed, length > 0) << testing::PrintToString(text);
          // For ill-formed input utf8proc returns a negative error code, not the length of a
          // subpart, so there is nothing more to compare.
          if (length <= 0) continue;
          ASSERT_EQ(got.length, static_cast<std::size_t>(length)) << testing::PrintToString(text);
          ASSERT_EQ(got.value, static_cast<char32_t>(expected)) << testing::PrintToString(text);
        }
      }
    }
  }
}

TEST(FirstIllFormed, FindsTheFirstBadSubpartAtOrAfterTheStart) {
  struct Case {
    std::string text;
    std::size_t from;
    // Counted from the start of the text even when `from` is not 0: FF, twenty letters and C2
    // searched from 1 give 21.
    std::optional<std::size_t> offset;
    std::size_t length;
  };
  const std::string ascii(20, 'a');
  const std::vector<Case> cases = {
      {"", 0, std::nullopt, 0},
      {ascii, 0, std::nullopt, 0},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", 0, std::nullopt, 0},
      {"\x80", 0, 0, 1},
      {"ab\xE2\x82", 0, 2, 2},
      {"\xC3\xA9\xED\xA0\x80", 0, 2, 1},
      {ascii + "\xF0\x9F\x98", 0, 20, 3},
      {"\xFF" + ascii + "\xC2", 0, 0, 1},
      // What lies before `from` is not looked at.
      {"\xFF" + ascii + "\xC2", 1, 21, 1},
      {"\xFF" + ascii, 1, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto got = first_ill_formed(c.text, c.from);
    // Must be an ASSERT: going on after a mismatch could dereference an empty optional below.
    ASSERT_EQ(got.has_value(), c.offset.has_value()) << testing::PrintToString(c.text);
    if (!got) continue;
    EXPECT_EQ(got->offset, *c.offset) << testing::PrintToString(c.text);
    EXPECT_EQ(got->length, c.length) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpartOnce) {
  // E2 82 could still have begun a character, so the pair becomes one U+FFFD, while ED A0 80 is
  // three subparts of one byte and becomes three. A cut-off sequence must not swallow the lead
  // byte of the character after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"\x80", "\xEF\xBF\xBD"},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF" + std::string(10, 'x') + "\xFF",
       "\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(10, 'x') + "\xEF\xBF\xBD"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(utf8_lossy(bytes), expected) << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace qel::text
