/*
 * Runs JSON texts and numbers through the module's reader and writer and checks that nothing
 * shifts on a second pass. The parameterized cases start from text, compare the written result
 * with an exact string, then read and write that result again. The two plain tests start from
 * values in memory instead, and check that doubles keep their bits and numbers keep their class.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "qel/json/json.hpp"

namespace {

struct RoundTrip {
  const char* name;
  std::string text;
  std::string written;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so a failing case
// shows its name.
void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.name;
}

class ReadThenWrite : public testing::TestWithParam<RoundTrip> {};

TEST_P(ReadThenWrite, ComesOutInTheWritersForm) {
  auto value = qel::json::parse(GetParam().text);
  ASSERT_TRUE(value.ok()) << value.error();
  const std::string written = qel::json::write(*value);
  EXPECT_EQ(written, GetParam().written);
  // The writer's form is a fixed point.
  auto again = qel::json::parse(written);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(qel::json::write(*again), written);
}

// The last argument turns each case name into part of the test name, so names must be unique and
// hold only letters and digits. Among the number cases, 18446744073709551616 is one more than the
// largest uint64_t, so it is read as a float and written with ".0", while 18446744073709551615
// stays an integer. "-0" also becomes a float, since an integer has no negative zero.
INSTANTIATE_TEST_SUITE_P(
    RoundTrip, ReadThenWrite,
    testing::Values(RoundTrip{"Compact", R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})",
                              R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})"},
                    RoundTrip{"SpacesDropped", " { \"a\" :\t[ 1 ,\n2 ] }\r\n", R"({"a":[1,2]})"},
                    RoundTrip{"EscapedLetterPlain", R"("\u0041\/\u00e9")", "\"A/\xC3\xA9\""},
                    RoundTrip{"ControlHexLowered", R"("\u001F\u007f")", "\"\\u001f\x7f\""},
                    RoundTrip{"ShortEscapesKept", R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")"},
                    RoundTrip{"SurrogatePairAsBytes", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
                    RoundTrip{"ExponentFloat", "1e2", "100.0"},
                    RoundTrip{"UpperExponent", "1E2", "100.0"},
                    RoundTrip{"WholeFloatStaysFloat", "[1.0,-2.50]", "[1.0,-2.5]"},
                    RoundTrip{"MinusZero", "-0", "-0.0"}, RoundTrip{"Tenth", "0.1", "0.1"},
                    RoundTrip{"LongDigits", "3.14159265358979323846", "3.141592653589793"},
                    RoundTrip{"IntegerBeyond64Bits", "18446744073709551616",
                              "18446744073709551616.0"},
                    RoundTrip{"SignedMin", "-9223372036854775808", "-9223372036854775808"},
                    RoundTrip{"UnsignedMax", "18446744073709551615", "18446744073709551615"}),
    [](const testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

TEST(RoundTrip, FloatsReadBackBitForBit) {
  const double samples[] = {0.1,
                            1.0 / 3.0,
                            2.0 / 3.0,
                            1e21,
                            1e22,
                            123456789012345680000.0,
                            9007199254740993.0,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::denorm_min(),
                            -1.5e-300,
                            -0.0};
  for (double sample : samples) {
    const std::string text = qel::json::write(sample);
    auto back = qel::json::parse(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    ASSERT_TRUE(back->is_number_float()) << text;
    // Bits are compared because == would accept 0.0 for -0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(back->get<double>()), std::bit_cast<uint64_t>(sample))
        << text;
  }
}

TEST(RoundTrip, NumberClassesSurvive) {
  qel::json::Value value = qel::json::Value::array(
      {uint64_t{7}, int64_t{-7}, 7.0, std::numeric_limits<uint64_t>::max()});
  auto back = qel::json::parse(qel::json::write(value));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE((*back)[0].is_number_unsigned());
  EXPECT_TRUE((*back)[1].is_number_integer() && !(*back)[1].is_number_unsigned());
  EXPECT_TRUE((*back)[2].is_number_float());
  // Equality alone would not be enough, since 7 and 7.0 compare equal across number classes; the
  // checks above pin each class first.
  EXPECT_EQ(*back, value);
}

}  // namespace
