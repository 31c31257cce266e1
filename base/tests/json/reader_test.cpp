/*
 * Checks the JSON reader on whole texts: which ones it refuses, with what reason and at which
 * place, which it accepts, and what the accepted ones hold. Three tables feed parameterised tests,
 * and their rows go through both parse_pairs() and parse(), which must agree on the outcome. The
 * located forms report offset, line and column, and the plain forms must give the same fault as
 * text with a byte offset. Two later tests pass ReadOptions, which change the defaults for lone
 * surrogates, depth and value count.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "qel/json/json.hpp"

namespace {

using qel::json::parse;
using qel::json::parse_pairs;

// A depth of 3 gives "[[[]]]", so the bracket that opens level n stands at byte n - 1.
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each outer level adds the five bytes {"a": and the innermost is {}, so level n opens at byte 5 *
// (n - 1), the 128th at byte 635. `depth` must be at least 1, because depth - 1 becomes the count
// of closing braces.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 1; i < depth; ++i) text += "{\"a\":";
  text += "{}";
  text += std::string(depth - 1, '}');
  return text;
}

// One text that both readers must refuse. `name` becomes the end of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct Refused {
  const char* name;
  std::string text;
  std::string error;
};

void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.name;
}

class RefusedText : public testing::TestWithParam<Refused> {};

TEST_P(RefusedText, FailsWithItsReason) {
  const Refused& c = GetParam();
  auto pairs = parse_pairs(c.text);
  ASSERT_FALSE(pairs.ok());
  // The whole message is compared, wording and byte offset alike; a change to either needs the
  // table changed with it.
  EXPECT_EQ(pairs.error(), c.error);
  auto value = parse(c.text);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, RefusedText,
    testing::Values(
        Refused{"ByteOrderMark", "\xEF\xBB\xBF{}", "byte-order mark at byte 0"},
        Refused{"Empty", "", "unexpected end of input at byte 0"},
        Refused{"OnlySpace", " \n", "unexpected end of input at byte 2"},
        Refused{"FormFeedAfter", "{}\f", "unexpected text after the value at byte 2"},
        Refused{"VerticalTabAfter", "1\v", "unexpected text after the value at byte 1"},
        Refused{"NoBreakSpaceAfter", "{} \xC2\xA0", "unexpected text after the value at byte 3"},
        Refused{"SecondValue", "1 2", "unexpected text after the value at byte 2"},
        Refused{"WordAfterNumber", "12x", "unexpected text after the value at byte 2"},
        Refused{"WordAfterString", "\"a\" tx", "unexpected text after the value at byte 4"},
        Refused{"BracketAfterArray", "[1]]", "unexpected text after the value at byte 3"},
        Refused{"NulAfter", std::string("1\0", 2), "NUL byte at byte 1"},
        Refused{"NulInside", std::string("[1,\0]", 5), "NUL byte at byte 3"},
        Refused{"LineComment", "[1]//c", "unexpected text after the value at byte 3"},
        Refused{"BlockComment", "[1,/*c*/2]", "invalid literal at byte 3"},
        Refused{"TrailingCommaArray", "[1,]", "expected a value at byte 3"},
        Refused{"TrailingCommaObject", "{\"a\":1,}", "expected a string key at byte 7"},
        Refused{"LeadingComma", "[,1]", "expected a value or ']' at byte 1"},
        Refused{"MissingComma", "[1 2]", "expected ',' or ']' at byte 3"},
        Refused{"MissingMemberComma", "{\"a\":1 \"b\":2}", "expected ',' or '}' at byte 7"},
        Refused{"TouchingNumbers", "[1-2]", "expected ',' or ']' at byte 2"},
        Refused{"WordAfterNumberInArray", "[1true]", "expected ',' or ']' at byte 2"},
        Refused{"MissingColon", "{\"a\" 1}", "expected ':' at byte 5"},
        Refused{"NumberKey", "{1:2}", "expected a string key or '}' at byte 1"},
        Refused{"MissingValue", "{\"a\":}", "expected a value at byte 5"},
        Refused{"Unclosed", "[1,", "unexpected end of input at byte 3"},
        Refused{"UnclosedString", "\"abc", "invalid string: missing closing quote at byte 4"},
        Refused{"Misspelled", "[tru]", "invalid literal at byte 1"},
        Refused{"CutWord", "tru", "invalid literal at byte 0"},
        Refused{"SingleQuotes", "'a'", "invalid literal at byte 0"},
        Refused{"NaN", "NaN", "invalid literal at byte 0"},
        Refused{"LoneHighSurrogate", "\"\\ud800\"",
                "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at "
                "byte 7"},
        Refused{"HighSurrogateThenLetter", "\"\\ud800\\u0041\"",
                "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at "
                "byte 12"},
        Refused{"LoneLowSurrogate", "\"\\udc00\"",
                "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF at byte 6"},
        Refused{"RawControl", "\"a\x01\"",
                "invalid string: control character U+0001 (SOH) must be escaped to \\u0001 at "
                "byte 2"},
        Refused{"RawTab", "\"\t\"",
                "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t "
                "at byte 1"},
        Refused{"RawLineFeedInKey", "{\"\n\":1}",
                "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n "
                "at byte 2"},
        Refused{"BadEscape", "\"\\x\"",
                "invalid string: forbidden character after backslash at byte 2"},
        Refused{"ShortUnicodeEscape", "\"\\u12\"",
                "invalid string: '\\u' must be followed by 4 hex digits at byte 5"},
        Refused{"InvalidByte", "\"\xFF\"", "invalid string: ill-formed UTF-8 byte at byte 1"},
        Refused{"OverlongSlash", "\"\xC0\xAF\"", "invalid string: ill-formed UTF-8 byte at byte 1"},
        Refused{"EncodedSurrogate", "\"\xED\xA0\x80\"",
                "invalid string: ill-formed UTF-8 byte at byte 2"},
        Refused{"BeyondUnicode", "\"\xF4\x90\x80\x80\"",
                "invalid string: ill-formed UTF-8 byte at byte 2"},
        Refused{"CutSequence", "\"\xE2\x82\"", "invalid string: ill-formed UTF-8 byte at byte 3"},
        Refused{"HugeExponent", "1e400", "number out of range at byte 0"},
        Refused{"HugeNegative", "[-1e400]", "number out of range at byte 1"},
        Refused{"HugeInteger", "{\"n\":" + std::string(400, '9') + "}",
                "number out of range at byte 5"},
        Refused{"LeadingZero", "01", "unexpected text after the value at byte 1"},
        Refused{"PlusSign", "+1", "invalid literal at byte 0"},
        Refused{"BareMinus", "-", "invalid number; expected digit after '-' at byte 1"},
        Refused{"NoFractionDigits", "1.", "invalid number; expected digit after '.' at byte 2"},
        Refused{"NoLeadingDigit", ".5", "invalid literal at byte 0"},
        Refused{"WordAfterLiteral", "[truex]", "invalid literal at byte 1"},
        Refused{"WordAfterLiteralAtTop", "nullx", "invalid literal at byte 0"},
        Refused{"ExponentWithoutDigits", "1e",
                "invalid number; expected '+', '-', or digit after "
                "exponent at byte 2"},
        Refused{"ExponentSignWithoutDigits", "[1E-]",
                "invalid number; expected digit after exponent sign at byte 4"},
        Refused{"NumberAfterString", "[\"a\"1]", "expected ',' or ']' at byte 4"},
        Refused{"NumberAfterLiteral", "[true1]", "expected ',' or ']' at byte 5"},
        Refused{"StringAfterEscapedQuote", "{\"\\\"\" 1}", "expected ':' at byte 6"},
        Refused{"LexFaultBeforeGrammar", "{\"a\" \"\x01\"}",
                "invalid string: control character U+0001 (SOH) must be escaped to \\u0001 at "
                "byte 6"},
        Refused{"HugeNumberAsKey", "{1e400:2}", "expected a string key or '}' at byte 1"},
        Refused{"HighSurrogateThenBackslash", "\"\\ud800\\\"",
                "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at "
                "byte 8"},
        Refused{"TwoHighSurrogates", "[\"\\ud800\\ud800\"]",
                "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at "
                "byte 13"},
        Refused{"BackslashAtEnd", "\"ab\\",
                "invalid string: forbidden character after backslash at byte 4"},
        Refused{"ArraysTooDeep", nested_arrays(128), "nesting deeper than 127 levels at byte 127"},
        Refused{"ObjectsTooDeep", nested_objects(128),
                "nesting deeper than 127 levels at byte 635"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// One text that both readers must accept; the value it gives is not looked at here.
struct Accepted {
  const char* name;
  std::string text;
};

void PrintTo(const Accepted& c, std::ostream* os) {
  *os << c.name;
}

class AcceptedText : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedText, Reads) {
  const Accepted& c = GetParam();
  auto pairs = parse_pairs(c.text);
  // EXPECT rather than ASSERT, so that a text refused by parse_pairs() is still tried with
  // parse().
  EXPECT_TRUE(pairs.ok()) << pairs.error();
  auto value = parse(c.text);
  EXPECT_TRUE(value.ok()) << value.error();
}

// The white space taken is space, tab, line feed and carriage return; form feed and vertical tab
// are in the refused table. A NUL is taken when escaped, and the raw byte 0x7F needs no escape.
// The limit of 127 levels counts arrays and objects together: one object around 126 arrays just
// fits.
INSTANTIATE_TEST_SUITE_P(
    Reader, AcceptedText,
    testing::Values(Accepted{"SpaceAfter", "{} "}, Accepted{"TabAfter", "{}\t"},
                    Accepted{"LineFeedAfter", "{}\n"}, Accepted{"ReturnAfter", "{}\r"},
                    Accepted{"AllFourAround", " \t\r\n[ 1 ,\t2\r\n]\n\r\t "},
                    Accepted{"Scalar", "true"}, Accepted{"StringRoot", "\"\""},
                    Accepted{"SurrogatePair", "\"\\ud83d\\ude00\""}, Accepted{"Delete", "\"\x7F\""},
                    Accepted{"FourByteUtf8", "\"\xF0\x9F\x98\x80\""},
                    Accepted{"EscapedNul", "\"\\u0000\""},
                    Accepted{"ArraysAtLimit", nested_arrays(127)},
                    Accepted{"ObjectsAtLimit", nested_objects(127)},
                    Accepted{"MixedAtLimit", "{\"a\":" + nested_arrays(126) + "}"}),
    [](const testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });

// A refused text with the place of its fault. `offset` counts from 0, `line` and `column` from 1.
struct Located {
  const char* name;
  std::string text;
  std::string reason;
  std::size_t offset;
  std::size_t line;
  std::size_t column;
};

void PrintTo(const Located& c, std::ostream* os) {
  *os << c.name;
}

class FaultPlace : public testing::TestWithParam<Located> {};

TEST_P(FaultPlace, GivesOffsetLineAndColumn) {
  const Located& c = GetParam();
  auto pairs = qel::json::parse_pairs_located(c.text);
  ASSERT_FALSE(pairs.ok());
  const qel::json::ReadFault& fault = pairs.fault();
  EXPECT_EQ(fault.reason, c.reason);
  EXPECT_EQ(fault.offset, c.offset);
  EXPECT_EQ(fault.line, c.line);
  EXPECT_EQ(fault.column, c.column);
  EXPECT_EQ(fault.at_line_column(), c.reason + " at line " + std::to_string(c.line) + " column " +
                                        std::to_string(c.column));
  // The byte-offset texts of the plain reads are the same fault.
  EXPECT_EQ(parse_pairs(c.text).error(), fault.at_byte());
  auto value = qel::json::parse_located(c.text);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.fault().at_line_column(), fault.at_line_column());
  EXPECT_EQ(parse(c.text).error(), fault.at_byte());
}

INSTANTIATE_TEST_SUITE_P(
    Reader, FaultPlace,
    testing::Values(Located{"FirstLine", "[1,]", "expected a value", 3, 1, 4},
                    Located{"ThirdLine", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected ':'", 18, 3, 7},
                    Located{"LineFeedEndsALineCarriageReturnDoesNot", "[1,\r\n\r2 3]",
                            "expected ',' or ']'", 8, 2, 4},
                    Located{"EndAfterLineFeed", "{\n", "unexpected end of input", 2, 2, 1},
                    Located{"ByteOrderMark", "\xEF\xBB\xBF{}", "byte-order mark", 0, 1, 1},
                    Located{"ColumnsCountBytes", "[\"\xC3\xA9\" x]", "invalid literal", 6, 1, 7},
                    Located{"TrailingText", "{}\n\n  x", "unexpected text after the value", 6, 3,
                            3}),
    [](const testing::TestParamInfo<Located>& info) { return std::string(info.param.name); });

TEST(Reader, LocatedReadsGiveTheValue) {
  auto pairs = qel::json::parse_pairs_located(R"({"a":[1,"x"],"a":2})");
  ASSERT_TRUE(pairs.ok()) << pairs.fault().at_byte();
  // Pairs keep both members named "a", in contrast to the Value below, where the later one
  // replaces the earlier.
  EXPECT_EQ(pairs->members.size(), 2u);
  auto value = qel::json::parse_located(R"({"a":[1,"x"],"a":2})");
  ASSERT_TRUE(value.ok()) << value.fault().at_byte();
  EXPECT_EQ(qel::json::write(*value), R"({"a":2})");
}

TEST(Reader, DecodesEscapes) {
  auto value = parse(R"(["\ud83d\ude00","\u00e9\/\"\\\b\f\n\r\t","\u0000"])");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ((*value)[0], "\xF0\x9F\x98\x80");
  EXPECT_EQ((*value)[1], "\xC3\xA9/\"\\\b\f\n\r\t");
  // Built with a count, because a plain literal would end at the NUL.
  EXPECT_EQ((*value)[2], std::string(1, '\0'));
}

// What JavaScript's JSON.stringify writes for strings holding unpaired
// surrogates; a pair still reads as its character, and the strict reads
// above still refuse all of these.
TEST(Reader, CanReadLoneSurrogatesAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string read;
  };
  // A surrogate is replaced only when it has no partner: two high ones in a row give two
  // replacements, while a high one before a full pair gives one and leaves the pair whole. What
  // follows a lone high surrogate, a letter or an escaped quote, must still be read.
  const std::vector<Case> cases = {
      {R"(["\ud800"])", fffd},
      {R"(["a\udc00b"])", "a" + fffd + "b"},
      {R"(["\ud800\u0041"])", fffd + "A"},
      {R"(["\ud800\ud800"])", fffd + fffd},
      {R"(["\udc00\ud800"])", fffd + fffd},
      {R"(["\ud800\ud83d\ude00"])", fffd + "\xF0\x9F\x98\x80"},
      {R"(["\ud800\""])", fffd + "\""},
      {R"({"\udfff":1})", ""},
  };
  qel::json::ReadOptions options;
  options.replace_lone_surrogates = true;
  for (const Case& c : cases) {
    auto value = parse(c.text, options);
    ASSERT_TRUE(value.ok()) << c.text << ": " << value.error();
    // The object row tests the key, so its `read` is not compared.
    if (value->is_object()) {
      EXPECT_EQ(value->begin().key(), fffd) << c.text;
    } else {
      EXPECT_EQ((*value)[0], c.read) << c.text;
    }
    EXPECT_FALSE(parse(c.text).ok()) << c.text;
  }
  EXPECT_FALSE(parse(R"(["\ud800\u12"])", options).ok());
}

TEST(Reader, KeepsKeyOrderAndNesting) {
  auto value = parse(R"({"z":[1,{"y":null}],"a":{"m":true,"b":false}})");
  ASSERT_TRUE(value.ok()) << value.error();
  std::vector<std::string> keys;
  for (const auto& [key, member] : value->items()) keys.push_back(key);
  // "z" comes first in the text, so an object that sorted its keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a"}));
  EXPECT_TRUE((*value)["z"][1]["y"].is_null());
  EXPECT_EQ((*value)["a"].begin().key(), "m");
}

TEST(Reader, DepthCountsOnlyOpenContainers) {
  // Siblings at the limit do not add up: depth is the length of the open chain.
  std::string text = "[" + nested_arrays(126) + "," + nested_arrays(126) + "]";
  // One outer bracket and 126 inner ones make 127 open at once, though the text opens 253.
  EXPECT_TRUE(parse(text).ok());
}

// A reader whose values come wrapped takes more levels; one of outside text
// takes no more values than an honest sender's text holds.
TEST(Reader, TakesTheDepthAndValueCountItIsGiven) {
  qel::json::ReadOptions options;
  options.max_depth = 128;
  EXPECT_TRUE(parse(nested_arrays(128), options).ok());
  // The 129th bracket, at byte 128, is the first one too many.
  EXPECT_EQ(parse(nested_arrays(129), options).error(),
            "nesting deeper than 128 levels at byte 128");
  // Containers count as values and keys do not: {"a":[1,2]} holds the object, the array, 1 and 2,
  // which makes four. In the longer text the 3 at byte 10 is the fifth.
  options.max_values = 4;
  EXPECT_TRUE(parse(R"({"a":[1,2]})", options).ok());
  EXPECT_EQ(parse(R"({"a":[1,2,3]})", options).error(),
            "more values than the reader allows at byte 10");
}

}  // namespace
