#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/text/utf8.hpp"

namespace {

using qel::json::Value;

struct Written {
  const char* name;
  Value value;
  std::string text;
};

void PrintTo(const Written& c, std::ostream* os) {
  *os << c.name;
}

class WrittenForm : public testing::TestWithParam<Written> {};

TEST_P(WrittenForm, IsExact) {
  EXPECT_EQ(qel::json::write(GetParam().value), GetParam().text);
  EXPECT_EQ(qel::json::written_size(GetParam().value), GetParam().text.size());
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Writer, WrittenForm,
    testing::Values(
        Written{"FloatOne", 1.0, "1.0"}, Written{"FloatHundred", 100.0, "100.0"},
        Written{"FloatTenth", 0.1, "0.1"}, Written{"FloatBig", 1e100, "1e+100"},
        Written{"FloatSmall", 5e-324, "5e-324"}, Written{"MinusZero", -0.0, "-0.0"},
        Written{"ThirdShortest", 1.0 / 3.0, "0.3333333333333333"},
        Written{"BeyondInt64", 18446744073709551616.0, "18446744073709551616.0"},
        Written{"NaN", kNaN, "null"}, Written{"Infinity", kInf, "null"},
        Written{"MinusInfinity", -kInf, "null"},
        Written{"UnsignedMax", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
        Written{"SignedMin", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        Written{"Literals", Value::array({nullptr, true, false}), "[null,true,false]"},
        Written{"Compact", Value::parse(R"({ "b" : [ 1 , { } , [ ] ] , "a" : "x" })"),
                R"({"b":[1,{},[]],"a":"x"})"},
        Written{"EmptyContainers", Value::array({Value::object(), Value::array()}), "[{},[]]"},
        Written{"NaNInsideObject", Value::object({{"cost", kNaN}}), R"({"cost":null})"},
        Written{"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
        Written{"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        Written{"OtherControls", std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
        Written{"NoOtherEscapes", "/\x7f<>&'", "\"/\x7f<>&'\""},
        Written{"NonAsciiAsBytes", "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80",
                "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
        Written{"KeysEscapedToo", Value::object({{"a\nb", 1}}), R"({"a\nb":1})"}),
    [](const testing::TestParamInfo<Written>& info) { return std::string(info.param.name); });

struct Repair {
  const char* name;
  std::string bytes;
  std::string written;  // between the quotes
};

void PrintTo(const Repair& c, std::ostream* os) {
  *os << c.name;
}

class IllFormedUtf8 : public testing::TestWithParam<Repair> {};

#define FFFD "\xEF\xBF\xBD"

TEST_P(IllFormedUtf8, EachMaximalSubpartBecomesOneReplacement) {
  const Repair& c = GetParam();
  std::string out;
  EXPECT_NO_THROW(qel::json::write_string(c.bytes, out));
  EXPECT_EQ(out, "\"" + c.written + "\"");
  EXPECT_EQ(qel::json::string_contents_size(c.bytes), c.written.size());
  EXPECT_EQ(qel::json::written_size(Value(c.bytes)), c.written.size() + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, IllFormedUtf8,
    testing::Values(Repair{"InvalidByte",
                           "a\xFF"
                           "b",
                           "a" FFFD "b"},
                    Repair{"LoneContinuation", "\x80", FFFD},
                    Repair{"Overlong", "\xC0\xAF", FFFD FFFD},
                    Repair{"OverlongThreeBytes", "\xE0\x80\x80", FFFD FFFD FFFD},
                    Repair{"CutThreeBytes", "\xE2\x82", FFFD},
                    Repair{"CutThenAscii", "\xE2\x82x", FFFD "x"},
                    Repair{"CutFourBytes", "\xF0\x9F\x98", FFFD},
                    Repair{"CutBeforeValid", "\xF0\x9F\xC3\xA9", FFFD "\xC3\xA9"},
                    Repair{"Surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
                    Repair{"BeyondUnicode", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
                    Repair{"FiveByteForm", "\xF8\x88\x80\x80\x80", FFFD FFFD FFFD FFFD FFFD},
                    Repair{"ControlAfterBad", "\xFF\n", FFFD "\\n"},
                    Repair{"LargestScalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}),
    [](const testing::TestParamInfo<Repair>& info) { return std::string(info.param.name); });

TEST(Writer, NeverThrowsOnIllFormedKeysOrValues) {
  Value value = Value::object({{"k\xFF", Value::array({"\xC3", "ok"})}});
  std::string text;
  ASSERT_NO_THROW(text = qel::json::write(value));
  EXPECT_EQ(text, "{\"k" FFFD "\":[\"" FFFD "\",\"ok\"]}");
  EXPECT_TRUE(qel::json::parse(text).ok());
}

// A text sent in pieces is cut before a character that the limit would split.
TEST(Utf8, PrefixesEndOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t length;
  };
  const Case cases[] = {
      {"abc", 2, 2},
      {"abc", 9, 3},
      {"a\xC3\xA9", 2, 1},
      {"a\xC3\xA9", 3, 3},
      {"\xF0\x9F\x98\x80x", 3, 0},
      {"\xF0\x9F\x98\x80x", 4, 4},
      {"", 4, 0},
      {"abc", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel::text::utf8_prefix_length(c.text, c.limit), c.length)
        << c.text << " at " << c.limit;
  }
}

// Values built by code (script values, tool results) may nest far deeper
// than any text the reader accepts, and deeper than a thread's stack allows
// a recursive writer.
TEST(Writer, WritesValuesNestedBeyondTheStack) {
  constexpr int kDepth = 100000;
  Value root = Value::array();
  Value* inner = &root;
  std::string expected = "[";
  for (int level = 1; level < kDepth; ++level) {
    if (inner->is_array()) {
      inner->push_back(Value::object());
      inner = &inner->back();
      expected += "{";
    } else {
      (*inner)["k"] = Value::array();
      inner = &(*inner)["k"];
      expected += "\"k\":[";
    }
  }
  std::string closing;
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
    if (*it == '[') closing += ']';
    if (*it == '{') closing += '}';
  }
  EXPECT_EQ(qel::json::write(root), expected + closing);
}

TEST(Writer, AppendsToWhatIsThere) {
  std::string out = "x=";
  qel::json::write_string("y", out);
  EXPECT_EQ(out, "x=\"y\"");
}

// A growing text is escaped once, piece by piece: each prefix stops before
// a character the text cuts off, and the pieces join to the whole escape.
TEST(Writer, EscapesAGrowingTextOnce) {
  struct Case {
    std::string text;
    std::size_t taken;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"plain words of eight and more", 29, "plain words of eight and more"},
      {"a\"b\\c\n\x01", 7, "a\\\"b\\\\c\\n\\u0001"},
      {"cut \xE4\xB8", 4, "cut "},
      {"whole \xE4\xB8\xAD", 9, "whole \xE4\xB8\xAD"},
      {"bad \xFF then", 10, "bad \xEF\xBF\xBD then"},
      {"bad at the end \xFF", 15, "bad at the end "},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(qel::json::write_string_contents_prefix(c.text, out), c.taken) << c.text;
    EXPECT_EQ(out, c.escaped) << c.text;
  }
  const std::string text = "x\"\xE4\xB8\xAD\xF0\x9F\x98\x80 \xFF\\ long enough to scan by words";
  std::string pieces;
  std::size_t taken = 0;
  for (std::size_t end = 0; end <= text.size(); ++end) {
    taken += qel::json::write_string_contents_prefix(
        std::string_view(text).substr(taken, end - taken), pieces);
  }
  qel::json::write_string_contents(std::string_view(text).substr(taken), pieces);
  EXPECT_EQ("\"" + pieces + "\"", qel::json::write(Value(text)));
}

// Bytes that need more than a copy, each with its written form.
enum class Raw { Skip, Read, Refused };  // the bytes read unescaped
struct Special {
  std::string bytes;
  std::string written;    // between the quotes
  std::string read_back;  // what reading the written form gives
  Raw raw;
};

const std::vector<Special>& specials() {
  static const std::vector<Special> all = {
      {"\"", "\\\"", "\"", Raw::Skip},     {"\\", "\\\\", "\\", Raw::Skip},
      {"\n", "\\n", "\n", Raw::Refused},   {"\x01", "\\u0001", "\x01", Raw::Refused},
      {"\x7f", "\x7f", "\x7f", Raw::Read}, {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9", Raw::Read},
      {"\xFF", FFFD, FFFD, Raw::Refused},
  };
  return all;
}

// `special` after `before` plain bytes and before `after` ones: written,
// counted and read back, and read as it is where JSON allows it.
void expect_found(const Special& special, std::size_t before_length, std::size_t after_length) {
  const std::string before(before_length, 'a');
  const std::string after(after_length, 'b');
  const std::string text = before + special.bytes + after;
  const std::string written = "\"" + before + special.written + after + "\"";
  const auto where = special.written + " at " + std::to_string(before_length) + " of " +
                     std::to_string(text.size());
  ASSERT_EQ(qel::json::write(Value(text)), written) << where;
  EXPECT_EQ(qel::json::written_size(Value(text)), written.size()) << where;
  auto read = qel::json::parse(written);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->get<std::string>(), before + special.read_back + after) << where;
  if (special.raw == Raw::Skip) return;
  auto raw = qel::json::parse("\"" + text + "\"");
  ASSERT_EQ(raw.ok(), special.raw == Raw::Read) << where;
  if (raw.ok()) {
    EXPECT_EQ(raw->get<std::string>(), text) << where;
  } else {
    // The fault names the byte's own place, one past the opening quote.
    EXPECT_TRUE(raw.error().ends_with("at byte " + std::to_string(before_length + 1)))
        << raw.error();
  }
}

// Plain bytes are passed over many at a time: a byte that needs care is
// found at any place in a long string, by the writer and by the reader.
TEST(Writer, FindsEveryByteThatNeedsCareWhereverItStands) {
  constexpr std::size_t kLength = 40;
  for (const Special& special : specials()) {
    for (std::size_t at = 0; at <= kLength; ++at) expect_found(special, at, kLength - at);
  }
}

// Short strings and the last bytes of long ones are looked at in words of
// their own sizes: every length up to a few windows, every place in it.
TEST(Writer, FindsAByteThatNeedsCareInAStringOfAnyLength) {
  for (const Special& special : specials()) {
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) expect_found(special, at, length - at);
    }
  }
}

// A window with several bytes that need care hands each out in turn, also
// to the next strings of the same text.
TEST(Writer, FindsSeveralBytesThatNeedCareInOneWindow) {
  struct Piece {
    std::string bytes;
    std::string written;
  };
  const std::vector<Piece> pieces = {
      {"a", "a"},     {"\"", "\\\""}, {"b", "b"},          {"\xC3\xA9", "\xC3\xA9"},
      {"\\", "\\\\"}, {"\n", "\\n"},  {"\x01", "\\u0001"}, {"c", "c"},
  };
  // Strings of every length made of these, side by side in one array.
  Value strings = Value::array();
  std::string text;
  std::string written;
  std::string expected = "[";
  for (std::size_t length = 0; length < 3 * pieces.size(); ++length) {
    text += pieces[length % pieces.size()].bytes;
    written += pieces[length % pieces.size()].written;
    strings.push_back(text);
    expected += (length > 0 ? ",\"" : "\"") + written + "\"";
  }
  expected += "]";
  ASSERT_EQ(qel::json::write(strings), expected);
  EXPECT_EQ(qel::json::written_size(strings), expected.size());
  auto read = qel::json::parse(expected);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, strings);
}

}  // namespace
