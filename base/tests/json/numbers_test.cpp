/*
 * Checks which number class the JSON reader gives a literal, and that values at the edges of the
 * integer classes survive exactly. The table's literals are read twice, by parse_pairs() into a
 * Node and by parse() into a Value, and the two must agree. Integers are unsigned without a minus
 * sign and signed with one; a fraction, an exponent, a minus zero or a size beyond 64 bits makes a
 * float.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "qel/json/json.hpp"

namespace {

using qel::json::Node;
using Kind = qel::json::Node::Kind;

struct NumberCase {
  std::string text;
  Kind kind;
  double value;  // compared as a float; integers checked exactly below
};

// GoogleTest finds this by argument-dependent lookup and shows the literal in place of the
// struct's raw bytes.
void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << c.text;
}

class NumberClass : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberClass, SortsIntoItsClassInBothModes) {
  const NumberCase& c = GetParam();
  auto node = qel::json::parse_pairs(c.text);
  ASSERT_TRUE(node.ok()) << node.error();
  EXPECT_EQ(node->kind, c.kind) << qel::json::type_name(node->kind);
  auto value = qel::json::parse(c.text);
  ASSERT_TRUE(value.ok()) << value.error();
  switch (c.kind) {
    case Kind::Unsigned:
      EXPECT_TRUE(value->is_number_unsigned());
      break;
    case Kind::Signed:
      // The second half keeps an unsigned number from passing as a signed one.
      EXPECT_TRUE(value->is_number_integer() && !value->is_number_unsigned());
      break;
    default:
      ASSERT_TRUE(value->is_number_float());
      EXPECT_EQ(value->get<double>(), c.value);
      // -0.0 equals 0.0 under ==, so the sign needs a check of its own; without it "-0" read as
      // plain zero would pass.
      EXPECT_EQ(std::signbit(value->get<double>()), std::signbit(c.value));
  }
}

// 18446744073709551615 is 2^64 - 1, the last unsigned value, and one more turns to float;
// -9223372036854775808 is -2^63, the last signed one, and one less turns to float. The `value` of
// an integer row is not compared.
INSTANTIATE_TEST_SUITE_P(
    Reader, NumberClass,
    testing::Values(
        NumberCase{"0", Kind::Unsigned, 0}, NumberCase{"42", Kind::Unsigned, 42},
        NumberCase{"18446744073709551615", Kind::Unsigned, 0},
        NumberCase{"18446744073709551616", Kind::Float, 18446744073709551616.0},
        NumberCase{"-1", Kind::Signed, 0}, NumberCase{"-9223372036854775808", Kind::Signed, 0},
        NumberCase{"-9223372036854775809", Kind::Float, -9223372036854775808.0},
        NumberCase{"-0", Kind::Float, -0.0}, NumberCase{"-0.0", Kind::Float, -0.0},
        NumberCase{"-0e0", Kind::Float, -0.0}, NumberCase{"0.0", Kind::Float, 0.0},
        NumberCase{"1.0", Kind::Float, 1.0}, NumberCase{"1e3", Kind::Float, 1000.0},
        NumberCase{"1E+2", Kind::Float, 100.0}, NumberCase{"25e-1", Kind::Float, 2.5},
        NumberCase{"1.7976931348623157e308", Kind::Float, std::numeric_limits<double>::max()},
        // Too small for a float: zero of its sign, not a failure.
        NumberCase{"1e-400", Kind::Float, 0.0}, NumberCase{"-0.0001e-330", Kind::Float, -0.0},
        NumberCase{"5e-324", Kind::Float, std::numeric_limits<double>::denorm_min()}));

TEST(Reader, KeepsIntegerExtremesExactly) {
  auto value = qel::json::parse("[18446744073709551615,-9223372036854775808,9223372036854775807]");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ((*value)[0].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ((*value)[1].get<int64_t>(), std::numeric_limits<int64_t>::min());
  // 2^63 - 1 would fit the signed type, yet without a minus sign it is read as unsigned.
  EXPECT_TRUE((*value)[2].is_number_unsigned());

  auto node = qel::json::parse_pairs("[18446744073709551615,-9223372036854775808]");
  ASSERT_TRUE(node.ok()) << node.error();
  EXPECT_EQ(node->items[0].unsigned_value, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(node->items[1].signed_value, std::numeric_limits<int64_t>::min());
}

TEST(Reader, NamesTypes) {
  auto value = qel::json::parse(R"([null,true,1,-1,1.5,"s",[],{}])");
  ASSERT_TRUE(value.ok()) << value.error();
  std::vector<std::string> names;
  for (const auto& item : *value) names.push_back(qel::json::type_name(item));
  // 1 and -1 differ in type but share the name "integer".
  const std::vector<std::string> expected{"null",  "boolean", "integer", "integer",
                                          "float", "string",  "array",   "object"};
  EXPECT_EQ(names, expected);

  auto node = qel::json::parse_pairs(R"([null,true,1,-1,1.5,"s",[],{}])");
  ASSERT_TRUE(node.ok()) << node.error();
  names.clear();
  for (const Node& item : node->items) names.push_back(qel::json::type_name(item.kind));
  EXPECT_EQ(names, expected);
}

}  // namespace
