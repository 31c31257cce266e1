// The rules every record shares, exercised on one small record so that a
// fault in the framework shows here rather than in every record's tests.
#include "record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "read_test_support.hpp"
#include "write.hpp"

namespace qel::ai {
namespace {

using testing::read_text;

// One field for each way the table below can treat a member: required, optional, defaulted and
// free-form. The tests read JSON text into it through read_sample and then compare the members or
// the failure message.
struct Sample {
  std::string name;
  std::optional<int64_t> offset;
  // Stays false when the key is absent, as in {"name":"a","extra":1}; a null for it is refused
  // rather than taken as false.
  bool enabled = false;
  // Holds whatever JSON value was given, null included, so a null here counts as present and
  // satisfies the required field.
  json::Value extra;
  // Last and optional, so an array may stop at four elements and still be a whole Sample.
  std::optional<double> ratio;
};

// The order of the rows is the order of elements in the array form: in ["g",5,false,{},1.5] the 5
// goes to offset and the 1.5 to ratio. Moving a row changes which element a positional failure
// such as "[2]: ..." is about. Each row names its member and reader as template arguments, so the
// entry is a plain function pointer and the table can be constexpr.
constexpr Field<Sample> kSampleFields[] = {
    {"name", FieldKind::Required, &into<&Sample::name, read_string>},
    {"offset", FieldKind::Optional, &into<&Sample::offset, read_i64>},
    {"enabled", FieldKind::Defaulted, &into<&Sample::enabled, read_bool>},
    {"extra", FieldKind::Required, &free_form_into<&Sample::extra>},
    {"ratio", FieldKind::Optional, &into<&Sample::ratio, read_f64>},
};
// The name and the number of rows both show in messages, as in "expected struct Sample with 5
// elements"; adding a field means changing those expected texts too.
constexpr Record<Sample> kSample{"Sample", kSampleFields};

// Has the shape that read_text and read_list call a reader with. It takes the node by rvalue so
// that texts can be moved out of the tree, which a later test checks by address.
Result<Sample> read_sample(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kSample, context);
}

// What a successful read must give. There is no column for ratio, so the loop checks only that a
// text holding it is accepted.
struct AcceptedRecord {
  const char* text;
  std::string name;
  std::optional<int64_t> offset;
  bool enabled;
  // The free-form value as JSON text, compared with what json::write gives; this makes key order
  // and collapsed keys part of the check.
  const char* extra;
};

// Covers the object and the array form with one table. In ["f",null,true,"x"] the four elements
// fill name, offset, enabled and extra in row order, the null leaves offset empty, and ratio is
// left off.
TEST(ReadFramework, AcceptsObjectsAndArraysByTheSharedRules) {
  const AcceptedRecord cases[] = {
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
    // No family is passed, so the text family applies, the one in which a repeated known key is a
    // failure.
    auto read = read_text(c.text, read_sample);
    // Must stop the test here: the checks below dereference the result, which holds no Sample
    // after a failure.
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->name, c.name);
    EXPECT_EQ(read->offset, c.offset);
    EXPECT_EQ(read->enabled, c.enabled);
    EXPECT_EQ(json::write(read->extra), c.extra);
  }
}

struct Refused {
  const char* text;
  // The whole message, with the path in front when the fault lies inside a field; faults of the
  // record itself, such as a missing field or a wrong length, carry no path.
  const char* failure;
};

// The array bounds follow from the field table: extra, the fourth row, is required and ratio, the
// fifth, is not, so four or five elements are accepted. Three give "invalid length 3, expected
// struct Sample with 5 elements", while six give "expected fewer elements in array".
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

// The counterpart of the duplicate cases above: under Family::Value a repeated key is no fault,
// and only its last value reaches the field reader.
TEST(ReadFramework, ValueFamilyKeepsTheLaterOfRepeatedKeysAtTheFirstPlace) {
  // The earlier, wrongly typed value is replaced, so it must not fail.
  auto read = read_text(R"({"name":5,"extra":1,"name":"later"})", read_sample, Family::Value);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->name, "later");

  // The reverse order: the first offset, 1, would read well, but the later "x" replaces it and
  // fails. The message is about the type and not about a duplicate.
  auto failed =
      read_text(R"({"name":"a","extra":1,"offset":1,"offset":"x"})", read_sample, Family::Value);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), R"(offset: invalid type: string "x", expected i64)");
}

// One JSON number text with its expected result for each of four readers: null where the reader
// accepts it, otherwise the exact failure.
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

// Two kinds of refusal are kept apart. An integer that does not fit is an "invalid value", as
// 4294967296 is for u32, one past its maximum. A number that was parsed as floating point is an
// "invalid type" for every integer reader, even when it is whole, like 1.0 or 1e3. The same goes
// for -0 and for 18446744073709551616, which is one past the u64 maximum. read_f64 accepts all of
// these numbers.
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
    // Const because four readers look at the same node in turn, so none of them may take anything
    // out of it.
    const Node node = testing::tree(c.text);
    // Generic since the four results have different types. An ASSERT inside a lambda returns from
    // the lambda only, so a failed check for one width does not keep the others from running.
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
  // The table only tells acceptance from refusal; these two check values. An integer text reads as
  // a double, and the largest u64 comes through without losing digits.
  EXPECT_EQ(*read_f64(testing::tree("3")), 3.0);
  EXPECT_EQ(*read_u64(testing::tree("18446744073709551615")), UINT64_MAX);
}

// These are the words that follow "invalid type:" in failures. Scalars show their value, and a
// whole float keeps its ".0" so it can't be mistaken for an integer; arrays and objects are named
// by kind alone.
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

// One enum text read under one family, since the two families differ on repeated keys.
struct EnumCase {
  Family family;
  const char* text;
  const char* outcome;  // the member read, or the failure
};

TEST(ReadFramework, ShowsControlCharactersEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x01", R"("\u{1}")"},
      {"\x1f\x7f", R"("\u{1f}\u{7f}")"},
      {"\xC2\x80", R"("\u{80}")"},  // the C1 controls, U+0080..U+009F
      {"a\xC2\x85z\xC2\x9F", R"("a\u{85}z\u{9f}")"},
      {"\xC2\xA0\xC3\xA9", "\"\xC2\xA0\xC3\xA9\""},  // no-break space and é stay
      {"\xC2", "\"\xC2\""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(show_quoted(text), shown);
}

// Texts and free-form values are taken out of the tree, not copied.
TEST(ReadFramework, TakesTextsAndFreeFormValuesOutOfTheTree) {
  // Long enough that common string implementations keep it on the heap. A short text would sit
  // inside the string object, and then even a move would change the address of its bytes.
  const std::string long_text(100, 'x');
  Node tree =
      testing::tree(R"({"name":")" + long_text + R"(","extra":{"k":")" + long_text + R"("}})");
  // Both addresses must be noted before the tree is moved from. The members stand in text order,
  // so index 0 is name and index 1 is extra.
  const char* name_bytes = tree.members[0].second.string.data();
  const char* extra_bytes = tree.members[1].second.members[0].second.string.data();
  ReadContext context;
  // Calls the reader directly, since read_text would parse a tree of its own and the noted
  // addresses would mean nothing.
  auto read = read_sample(std::move(tree), context);
  ASSERT_TRUE(read.ok()) << read.error();
  // An equal address shows that the buffer itself changed owner; a copy would hold the same text
  // at another place.
  EXPECT_EQ(read->name.data(), name_bytes);
  EXPECT_EQ(read->extra["k"].get_ref<const std::string&>().data(), extra_bytes);
}

// A variant may be written as a string or as an object with one key whose value is null. The text
// family checks pairs as they come: {"stop":1,"stop":null} fails on the 1 before the second pair
// counts. The value family sees one key holding null and reads "stop".
TEST(ReadFramework, NamedEnumForms) {
  constexpr std::string_view kNames[] = {"stop", "length", "error"};
  constexpr auto kText = Family::Text;
  constexpr auto kValue = Family::Value;
  const EnumCase cases[] = {
      {kText, R"("length")", "length"},
      {kText, R"({"error":null})", "error"},
      {kText, R"("Stop")", "unknown variant `Stop`, expected one of `stop`, `length`, `error`"},
      {kText, R"({"stop":null,"length":null})",
       "invalid value: map, expected map with a single key"},
      {kText, R"({})", "invalid value: map, expected map with a single key"},
      {kText, R"({"stop":1})", "invalid type: integer `1`, expected unit variant"},
      {kText, R"({"stop":{}})", "invalid type: map, expected unit variant"},
      {kText, R"(1)", "invalid type: integer `1`, expected string or map"},
      {kText, R"(null)", "invalid type: null, expected string or map"},
      // Text: a repeated key is a second pair; its first value is checked too.
      {kText, R"({"stop":1,"stop":null})", "invalid type: integer `1`, expected unit variant"},
      {kText, R"({"stop":null,"stop":null})", "invalid value: map, expected map with a single key"},
      {kText, R"({"bogus":null,"stop":null})",
       "unknown variant `bogus`, expected one of `stop`, `length`, `error`"},
      // Value: a repeated key is one key holding its later value.
      {kValue, R"({"stop":1,"stop":null})", "stop"},
      {kValue, R"({"stop":null,"stop":1})", "invalid type: integer `1`, expected unit variant"},
      {kValue, R"({"stop":null,"length":null})",
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    ReadContext context(c.family);
    auto read = read_named_enum(testing::tree(c.text), kNames, context);
    // A successful read gives an index into kNames. Turning it back into the name lets one column
    // hold either the member or the failure.
    EXPECT_EQ(read ? std::string(kNames[*read]) : read.error(), c.outcome)
        << c.text << (c.family == kText ? " (text)" : " (value)");
  }
  ReadContext context;
  // The last argument makes an empty object acceptable as the variant's value, which the table
  // above shows refused without it. It does not loosen the rule of a single key, as the next check
  // shows.
  EXPECT_EQ(*read_named_enum(testing::tree(R"({"error":{}})"), kNames, context, true), 2u);
  EXPECT_FALSE(read_named_enum(testing::tree(R"({"error":{},"error":{}})"), kNames, context, true));

  // With two names the message joins them by "or" instead of listing them after "one of".
  constexpr std::string_view kTwo[] = {"text", "image"};
  EXPECT_EQ(read_named_enum(testing::tree(R"("audio")"), kTwo, context).error(),
            "unknown variant `audio`, expected `text` or `image`");
}

// Paths are built from the inside out, as a failure travels up through the readers: name, then
// [1].name, then tools[1].name, then context.tools[1].name. An index joins the key before it
// without a dot.
TEST(ReadFramework, PathsNameKeysAndIndexes) {
  ReadContext context;
  context.prepend_key("name");
  context.prepend_index(1);
  context.prepend_key("tools");
  context.prepend_key("context");
  EXPECT_EQ(context.path(), "context.tools[1].name");
  EXPECT_EQ(context.located(fail("x")).message, "context.tools[1].name: x");
  // With an empty path the message stays bare, with no leading ": ".
  EXPECT_EQ(ReadContext().located(fail("x")).message, "x");

  // The first element reads well and the second fails on name, so the path must start with the
  // index of the failing element, counted from 0.
  auto list = read_text(
      R"([{"name":"a","extra":1},{"extra":1,"name":2}])",
      [](Node&& v, ReadContext& c) { return read_list<Sample>(std::move(v), c, read_sample); });
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "[1].name: invalid type: integer `2`, expected a string");
}

// Putting "a" again changes its value to 3 but leaves it ahead of "b", and the size stays 2.
TEST(WriteHelpers, PutKeepsEachKeyOnceInItsFirstPlace) {
  json::Value out = object();
  put(out, "a", 1);
  put(out, "b", 2);
  put(out, "a", 3);
  EXPECT_EQ(json::write(out), R"({"a":3,"b":2})");
  EXPECT_EQ(out.size(), 2u);
}

// A whole double is written as 5.0 so that it reads back as floating point, while the integer
// count is written as 5. JSON has no text for NaN or infinity, so both become null.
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
