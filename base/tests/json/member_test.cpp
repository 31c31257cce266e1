/*
 * Checks the lookups that fetch a typed member from a JSON value and answer with nothing when the
 * member is absent, has another type or sits in no object. Cases written as JSON text go through
 * parsed(), so the lookups meet the number types the reader itself chooses.
 */
#include "qel/json/member.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "qel/json/json.hpp"

namespace {

using qel::json::Value;

// A failed read marks the test failed and goes on with a default value.
Value parsed(const std::string& text) {
  auto value = qel::json::parse(text);
  EXPECT_TRUE(value.ok()) << value.error();
  return value.ok() ? *value : Value();
}

// The reader gives non-negative literals the unsigned type and negative ones
// the signed type; the signed lookup must accept both and refuse what does
// not fit.
TEST(IntegerMember, ReadsEitherIntegerTypeWithinSignedRange) {
  struct Case {
    std::string object;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {R"({"n": 7})", 7},
      {R"({"n": -1})", -1},
      {R"({"n": -9223372036854775808})", INT64_MIN},
      {R"({"n": 9223372036854775807})", INT64_MAX},
      {R"({"n": 9223372036854775808})", std::nullopt},
      {R"({"n": 1.5})", std::nullopt},
      {R"({"n": "1"})", std::nullopt},
      {R"({"m": 1})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel::json::integer_member(parsed(c.object), "n"), c.expected) << c.object;
  }
  // A value built from int64_t is signed even when positive, a mix the reader does not produce.
  EXPECT_EQ(qel::json::integer_member(Value{{"n", int64_t{5}}}, "n"), 5);
}

TEST(ArrayMember, AnswersOnlyAnArray) {
  const Value object = parsed(R"({"list": [1, 2], "map": {}, "text": "[]"})");
  const Value* list = qel::json::array_member(object, "list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(qel::json::array_member(object, "map"), nullptr);
  EXPECT_EQ(qel::json::array_member(object, "text"), nullptr);
  EXPECT_EQ(qel::json::array_member(object, "absent"), nullptr);
  // A numeric key must not act as an index into an array.
  EXPECT_EQ(qel::json::array_member(parsed("[[1]]"), "0"), nullptr);
}

}  // namespace
