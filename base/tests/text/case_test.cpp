// ASCII case folding and Unicode lowercasing, the two case jobs readers of
// keywords and names share.
#include <gtest/gtest.h>

#include <string>

#include "qel/text/ascii.hpp"
#include "qel/text/unicode_case.hpp"

namespace qel::text {
namespace {

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // Bytes either side of the letter ranges and UTF-8 bytes stay.
  EXPECT_EQ(ascii_lowercase("@AZ[`az{ \xC3\x89\xC9"), "@az[`az{ \xC3\x89\xC9");
  EXPECT_EQ(ascii_uppercase("@AZ[`az{ \xC3\xA9"), "@AZ[`AZ{ \xC3\xA9");

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"USER-AGENT", "user-agent", true},
      {"user-agent", "user-agen", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the
                          // case bit
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;

  EXPECT_EQ(ascii_ifind("x API_key=1 api_KEY=2", "api_key="), 2u);
  EXPECT_EQ(ascii_ifind("x API_key=1 api_KEY=2", "api_key=", 3), 12u);
  EXPECT_EQ(ascii_ifind("key", "keys"), std::string_view::npos);
  EXPECT_EQ(ascii_ifind("", ""), 0u);
}

TEST(UnicodeCase, LowercasesEachCodePointAndKeepsIllFormedBytes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"EXIT", "exit"},
      {"EX\xC4\xB0T", "exi\xCC\x87t"},             // U+0130 becomes two code points
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // É
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},    // no word-final sigma rule
      {"a\xFF"
       "B\xE2\x82",
       "a\xFF"
       "b\xE2\x82"},  // ill-formed bytes copied
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lowercase(c.in), c.out) << c.in;
}

TEST(CodePointAt, AnIllFormedByteIsMinusOneAndOneByteLong) {
  EXPECT_EQ(code_point_at("\xE2\x82\xAC", 0).value, 0x20AC);
  EXPECT_EQ(code_point_at("\xE2\x82\xAC", 0).length, 3u);
  EXPECT_EQ(code_point_at("\xE2\x82z", 0).value, -1);
  EXPECT_EQ(code_point_at("\xE2\x82z", 0).length, 1u);
  EXPECT_EQ(code_point_at("az", 1).value, 'z');
}

}  // namespace
}  // namespace qel::text
