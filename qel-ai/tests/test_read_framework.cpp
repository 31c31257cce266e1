// The rules every record shares, exercised on one small record so that a
// fault in the framework shows here rather than in every record's tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/ai/record.hpp"
#include "qel/ai/write.hpp"
#include "read_test_support.hpp"

namespace qel::ai {
namespace {

using testing::read_text;

// The record that the tests in this file read into. Its members cover required, optional,
// defaulted and free-form fields, and the table below decides which is which.
struct Sample {
  std::string name;
  std::optional<int64_t> offset;
  // The value an absent key leaves in place; null does not count as absent here and fails.
  bool enabled = false;
  // Takes a value of any JSON type. The field is required, yet null satisfies it, because null is
  // itself a value here.
  json::Value extra;
  std::optional<double> ratio;
};

// Serves both forms of a record: objects are matched by the names, arrays by the position of the
// row. In ["a",1,null,1] the null meets the third row, enabled, and the failure is reported at
// [2].
constexpr Field<Sample> kSampleFields[] = {
    {"name", FieldKind::Required, &into<&Sample::name, read_string>},
    {"offset", FieldKind::Optional, &into<&Sample::offset, read_i64>},
    {"enabled", FieldKind::Defaulted, &into<&Sample::enabled, read_bool>},
    {"extra", FieldKind::Required, &free_form_into<&Sample::extra>},
    {"ratio", FieldKind::Optional, &into<&Sample::ratio, read_f64>},
};
// Ties the table to the name that failures show, as in "expected struct Sample"; the 5 in "with 5
// elements" is the number of rows.
constexpr Record<Sample> kSample{"Sample", kSampleFields};

// Gives read_record the signature that read_text and read_list call. The node is only read, so its
// tree is left unchanged.
Result<Sample> read_sample(const Node& value, ReadContext& context) {
  return read_record(value, kSample, context);
}

// The expected members after a good read; ratio is left out, so texts that hold one only show that
// it is accepted.
struct Accepted {
  const char* text;
  std::string name;
  std::optional<int64_t> offset;
  bool enabled;
  // Compared as written JSON, so the order of keys counts: {"a":1,"b":2,"a":3} must come back as
  // {"a":3,"b":2}.
  const char* extra;
};

// The objects and arrays go through the same reader and loop. An array may end before ratio
// because that last field is optional, but it must reach extra, the fourth, even where offset
// before it is null.
TEST(ReadFramework, AcceptsObjectsAndArraysByTheSharedRules) {
  const Accepted cases[] = {
      {R"({"name":"a","extra":1})", "a", std::nullopt, false, "1"},
      // keys in any order, unknown keys skipped whatever they hold, also twice
      {R"({"z":[1,{"a":2}],"extra":null,"z":{},"name":"b","enabled":true})", "b", std::nullopt,
       true, "null"},
      // null in an optional field is absent; the free-form field keeps key order
      {R"({"name":"c","offset":null,"extra":{"b":1,"a":2}})", "c", std::nullopt, false,
       R"({"b":1,"a":2})"},
      {R"({"name":"d","offset":-7,"extra":[]})", "d", -7, false, "[]"},
      // free-form values collapse a repeated key to its later value, first place
      {R"({"name":"e","extra":{"a":1,"b":2,"a":3}})", "e", std::nullopt, false, R"({"a":3,"b":2})"},
      // positional: trailing optional elements may be left off, null is absent
      {R"(["f",null,true,"x"])", "f", std::nullopt, true, R"("x")"},
      {R"(["g",5,false,{}, 1.5])", "g", 5, false, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_text(c.text, read_sample);
    // Fatal, because the lines after it use the Sample inside the result.
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->name, c.name);
    EXPECT_EQ(read->offset, c.offset);
    EXPECT_EQ(read->enabled, c.enabled);
    EXPECT_EQ(json::write(read->extra), c.extra);
  }
}

// A text and the exact message it must fail with. The enum test further down uses it too.
struct Refused {
  const char* text;
  const char* failure;
};

// A fault inside a field is prefixed with the field's key or index, while one in the record as a
// whole is not. Length is checked against the table: fewer than four elements lack the required
// extra, and more than five have no field to go to.
TEST(ReadFramework, RefusesWithPathAndCause) {
  const Refused cases[] = {
      {R"({"extra":1})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `extra`"},
      // a repeated known key fails whatever its first value was
      {R"({"name":"a","extra":1,"name":"b"})", "name: duplicate field `name`"},
      {R"({"name":"a","offset":null,"extra":1,"offset":null})", "offset: duplicate field `offset`"},
      // no conversion between JSON types
      {R"({"name":1,"extra":1})", "name: invalid type: integer `1`, expected a string"},
      {R"({"name":"a","enabled":"true","extra":1})",
       R"(enabled: invalid type: string "true", expected a boolean)"},
      {R"({"name":"a","offset":"5","extra":1})",
       R"(offset: invalid type: string "5", expected i64)"},
      // null in a required or defaulted field fails
      {R"({"name":null,"extra":1})", "name: invalid type: null, expected a string"},
      {R"({"name":"a","enabled":null,"extra":1})",
       "enabled: invalid type: null, expected a boolean"},
      {R"({"name":"a","ratio":"1","extra":1})", R"(ratio: invalid type: string "1", expected f64)"},
      // positional bounds
      {R"([])", "invalid length 0, expected struct Sample with 5 elements"},
      {R"(["a",1,true])", "invalid length 3, expected struct Sample with 5 elements"},
      {R"(["a",1,true,1,2.0,3])", "invalid length 6, expected fewer elements in array"},
      {R"(["a",1,null,1])", "[2]: invalid type: null, expected a boolean"},
      {R"("a")", R"(invalid type: string "a", expected struct Sample)"},
      {R"(null)", "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_text(c.text, read_sample);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.failure);
  }
}

// In this family the record reader sees a repeated key once. {"name":5,...,"name":"later"}
// therefore reads as if name had been "later" from the start.
TEST(ReadFramework, ValueFamilyKeepsTheLaterOfRepeatedKeysAtTheFirstPlace) {
  // The earlier, wrongly typed value is replaced, so it must not fail.
  auto read = read_text(R"({"name":5,"extra":1,"name":"later"})", read_sample, Family::Value);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->name, "later");

  // Replacement works against the text as well: offset had a good 1 at first, but the value that
  // stands is "x", and that is the one refused.
  auto failed =
      read_text(R"({"name":"a","extra":1,"offset":1,"offset":"x"})", read_sample, Family::Value);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), R"(offset: invalid type: string "x", expected i64)");
}

// A number text and one column per reader; a null column means the reader must accept the text.
struct Number {
  const char* text;
  const char* u32;
  const char* u64;
  const char* i64;
  const char* f64;
};

std::string outcome(auto result) {
  if (!result) return result.error();
  return std::to_string(*result);
}

// The rows sit on the edges of the widths: 4294967295 is the last value that fits u32,
// 18446744073709551615 the last for u64, and -9223372036854775808 the lowest for i64. Past the u64
// range the number becomes floating point, so the failure changes from "invalid value" to "invalid
// type" and shows the rounded 18446744073709552000.0.
TEST(ReadFramework, NumberClassesAndWidths) {
  constexpr const char* kOk = nullptr;
  const Number cases[] = {
      {"0", kOk, kOk, kOk, kOk},
      {"4294967295", kOk, kOk, kOk, kOk},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", kOk, kOk, kOk},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32", kOk,
       "invalid value: integer `18446744073709551615`, expected i64", kOk},
      {"-1", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u64", kOk, kOk},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32",
       "invalid value: integer `-9223372036854775808`, expected u64", kOk, kOk},
      {"1.0", "invalid type: floating point `1.0`, expected u32",
       "invalid type: floating point `1.0`, expected u64",
       "invalid type: floating point `1.0`, expected i64", kOk},
      {"1e3", "invalid type: floating point `1000.0`, expected u32",
       "invalid type: floating point `1000.0`, expected u64",
       "invalid type: floating point `1000.0`, expected i64", kOk},
      {"-0", "invalid type: floating point `-0.0`, expected u32",
       "invalid type: floating point `-0.0`, expected u64",
       "invalid type: floating point `-0.0`, expected i64", kOk},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u32",
       "invalid type: floating point `18446744073709552000.0`, expected u64",
       "invalid type: floating point `18446744073709552000.0`, expected i64", kOk},
      {"\"7\"", R"(invalid type: string "7", expected u32)",
       R"(invalid type: string "7", expected u64)", R"(invalid type: string "7", expected i64)",
       R"(invalid type: string "7", expected f64)"},
      {"true", "invalid type: boolean `true`, expected u32",
       "invalid type: boolean `true`, expected u64", "invalid type: boolean `true`, expected i64",
       "invalid type: boolean `true`, expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Node node = testing::tree(c.text);
    // Returns void, as ASSERT needs, and leaves only the lambda on a fatal failure, so the other
    // readers are still checked for the same text.
    auto check = [](auto result, const char* failure) {
      if (failure) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), failure);
      } else {
        EXPECT_TRUE(result.ok()) << result.error();
      }
    };
    check(read_u32(node), c.u32);
    check(read_u64(node), c.u64);
    check(read_i64(node), c.i64);
    check(read_f64(node), c.f64);
  }
  // Checks the values themselves, which the table does not: an integer widens to double, and the
  // highest u64 stays exact.
  EXPECT_EQ(*read_f64(testing::tree("3")), 3.0);
  EXPECT_EQ(*read_u64(testing::tree("18446744073709551615")), UINT64_MAX);
}

// Fixes the wording that type failures use for the value they met. Strings are shown quoted with
// their escapes, floats keep a fraction even when whole, and containers give only their kind.
TEST(ReadFramework, DescribesWhatItFound) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"-5", "integer `-5`"},
      {"10.5", "floating point `10.5`"},
      {"5.0", "floating point `5.0`"},
      {R"("a\"b\\c\nd")", R"(string "a\"b\\c\nd")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(describe_found(testing::tree(text)), shown) << text;
  }
}

// An enum value is a name or an object with exactly one key. Names match by case, so "Stop" is
// unknown, and the key's value must be null unless the caller allows an empty object.
TEST(ReadFramework, NamedEnumForms) {
  constexpr std::string_view kNames[] = {"stop", "length", "error"};
  const Refused refused[] = {
      {R"("Stop")", "unknown variant `Stop`, expected one of `stop`, `length`, `error`"},
      {R"({"stop":null,"length":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"stop":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"stop":{}})", "invalid type: map, expected unit variant"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& c : refused) {
    auto read = read_named_enum(testing::tree(c.text), kNames);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.failure);
  }
  // The result is the position in kNames, so reordering that array changes these numbers: "length"
  // is 1 and "error" is 2.
  EXPECT_EQ(*read_named_enum(testing::tree(R"("length")"), kNames), 1u);
  EXPECT_EQ(*read_named_enum(testing::tree(R"({"error":null})"), kNames), 2u);
  // The extra argument admits {} as the value; without it {"stop":{}} is refused in the table
  // above.
  EXPECT_EQ(*read_named_enum(testing::tree(R"({"error":{}})"), kNames, true), 2u);

  // Two names have a message form of their own, with "or" between them.
  constexpr std::string_view kTwo[] = {"text", "image"};
  EXPECT_EQ(read_named_enum(testing::tree(R"("audio")"), kTwo).error(),
            "unknown variant `audio`, expected `text` or `image`");
}

// The calls run from the innermost step outwards, as readers do when a failure passes through
// them. Each call puts its part in front, so the last one, "context", begins the path.
TEST(ReadFramework, PathsNameKeysAndIndexes) {
  ReadContext context;
  context.prepend_key("name");
  context.prepend_index(1);
  context.prepend_key("tools");
  context.prepend_key("context");
  EXPECT_EQ(context.path(), "context.tools[1].name");
  EXPECT_EQ(context.located(fail("x")).message, "context.tools[1].name: x");
  // No path means no prefix, so a fault at the top level shows its cause alone.
  EXPECT_EQ(ReadContext().located(fail("x")).message, "x");

  // Checks the same path building through real readers: the record reader adds name, then the list
  // reader adds [1] for the second element.
  auto list =
      read_text(R"([{"name":"a","extra":1},{"extra":1,"name":2}])",
                [](const Node& v, ReadContext& c) { return read_list<Sample>(v, c, read_sample); });
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "[1].name: invalid type: integer `2`, expected a string");
}

// The number's type decides its text: the double 5.0 keeps its fraction and the integer 5 has
// none. NaN and negative infinity can't be written as JSON numbers and turn into null, with their
// keys kept.
TEST(WriteHelpers, FloatsStayFloatsAndNonFiniteBecomesNull) {
  json::Value out = object();
  put(out, "whole", write_f64(5.0));
  put(out, "nan", write_f64(std::nan("")));
  put(out, "inf", write_f64(-INFINITY));
  put(out, "count", uint64_t{5});
  EXPECT_EQ(json::write(out), R"({"whole":5.0,"nan":null,"inf":null,"count":5})");
}

}  // namespace
}  // namespace qel::ai
