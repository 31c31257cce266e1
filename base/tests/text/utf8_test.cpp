#include "qel/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::text {
namespace {

TEST(AsciiPrefixLength, FindsTheFirstHighByteWhereverItLies) {
  struct Case {
    std::string text;
    std::size_t from;
    std::size_t expected;
  };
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
    cases.push_back({text, at + 1, ascii.size()});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_prefix_length(c.text, c.from), c.expected)
        << testing::PrintToString(c.text) << " from " << c.from;
  }
}

}  // namespace
}  // namespace qel::text
