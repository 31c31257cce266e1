// The request-side text helpers and the schema sanitiser, as tables of
// inputs and the exact values they give.
#include "antigravity/schema.hpp"

#include <gtest/gtest.h>

#include "antigravity/json.hpp"
#include "request_fixture.hpp"

namespace qel::providers::antigravity::testing {
namespace {

// The helper trims by character, not by byte: the byte-order mark and U+2028 take three bytes each
// and still count as space. Bytes that form no space character stop the trim, and text inside the
// ends is left as it is.
TEST(AntigravityText, TrimUsesTheEcmaScriptSpaceSet) {
  EXPECT_EQ(trim_ecma_whitespace("\xEF\xBB\xBF \t hi\n\xE2\x80\xA8"), "hi");
  EXPECT_EQ(trim_ecma_whitespace("hi\xC2\x85"), "hi\xC2\x85");  // U+0085 stays
  // U+3000 counts as a space too, so a text made of nothing else comes back empty.
  EXPECT_EQ(trim_ecma_whitespace("\xE3\x80\x80"), "");
  EXPECT_EQ(trim_ecma_whitespace("\xFF "), "\xFF");  // a stray byte is no space
}

// Keys that read as a 32-bit number come first, sorted by value, and a leading zero or plus sign
// does not disqualify them. The other keys follow in the order they were written.
TEST(AntigravityText, OrderedEntriesPutIndexKeysFirst) {
  // Here "1" and "01" both count as 1 and keep their input order, "+2" counts as 2 and goes before
  // "10". The key 4294967296 is 2 to the power 32, one past the 32-bit range, so it stays among
  // the ordinary keys, as do a lone "+" and the empty key.
  Value object = parse(R"({"b":0,"10":0,"+2":0,"a":0,"1":0,"4294967296":0,"01":0,"+":0,"":0})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : js_ordered_entries(object)) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"1", "01", "+2", "10", "b", "a", "4294967296", "+", ""}));
  // An array is walked as if it were an object whose keys are the decimal indices, which is why
  // the schema sanitiser can turn a properties array into an object.
  std::vector<std::string> indices;
  for (const auto& [key, value] : js_ordered_entries(parse(R"(["x","y"])"))) {
    indices.push_back(key);
  }
  EXPECT_EQ(indices, (std::vector<std::string>{"0", "1"}));
  // A scalar has no entries. A string in particular is not split into characters.
  EXPECT_TRUE(js_ordered_entries(parse(R"("text")")).empty());
}

TEST(AntigravityText, StringifyWritesRequestTextsInPropertyOrder) {
  // The reordering goes all the way down: the object inside the array has "3" moved before "z"
  // just as "0" moves before "b" outside.
  EXPECT_EQ(js_stringify_ordered(parse(R"({"b":1,"0":2.5,"c":[{"z":null,"3":true}]})")),
            R"({"0":2.5,"b":1,"c":[{"3":true,"z":null}]})");
  // Numbers take their JavaScript form, so 1.0 loses its fraction and 1e21 gains a plus sign. This
  // differs from the fixture's text(), which keeps 1.0 apart from 1.
  EXPECT_EQ(js_stringify_ordered(parse(R"({"n":-1,"m":65536,"f":1.0,"e":1e21,"s":"a\"/"})")),
            R"({"n":-1,"m":65536,"f":1,"e":1e+21,"s":"a\"/"})");
}

TEST(AntigravityText, TruthinessFollowsJavaScript) {
  // Zero is falsy whether it was parsed as an integer or as a floating-point number, and with
  // either sign, so both number kinds have to be tested.
  for (const char* falsy : {"null", "false", "0", "-0", "0.0", R"("")"}) {
    EXPECT_FALSE(js_truthy(parse(falsy))) << falsy;
  }
  // The string "0" is truthy because it is not empty, and empty arrays and objects are truthy
  // because JavaScript looks at their kind, not their size.
  for (const char* truthy : {"true", "1", "-0.5", R"("0")", "[]", "{}"}) {
    EXPECT_TRUE(js_truthy(parse(truthy))) << truthy;
  }
}

TEST(AntigravityText, CaseMappingIsUnicodeAware) {
  EXPECT_EQ(unicode_lower("Claude-SONNET"), "claude-sonnet");
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  // The same capital sigma becomes one letter inside the word and another at its end, so
  // lower-casing needs the neighbouring characters and cannot map one character at a time.
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // final sigma
  // One letter becomes two here, so upper-casing may change the number of characters. The literal
  // is in two parts because the "e" would otherwise be read as a further digit of the hex escape.
  EXPECT_EQ(unicode_upper("stra\xC3\x9F"
                          "e"),
            "STRASSE");
  EXPECT_EQ(unicode_upper("integer"), "INTEGER");
}

// Both texts are JSON. The expected one is parsed and written again before the comparison, so its
// spacing is free, while its member order and its number kinds (2 or 2.0) must be exact.
struct SchemaCase {
  const char* input;
  // When true, bounds leave the schema and become words in the description. When false they stay
  // as keywords, except exclusive ones: an integer type gets the nearest inclusive bound (above 0
  // becomes minimum 1, below 10.5 becomes maximum 10), and the stricter of two lower bounds wins,
  // whichever comes first. A number type, a type list or a value as large as 1e300 falls back to a
  // note.
  bool bounds_as_notes;
  // What the target dialect cannot hold is either dropped or told in words: an unknown keyword
  // vanishes, while a constant 3 becomes "Must be 3.". Required names are filtered against the
  // declared properties without removing duplicates, and the member disappears when nothing is
  // left. Without any properties there is nothing to filter against, so the list stays.
  const char* expected;
};

TEST(AntigravitySchema, RewritesIntoTheRestrictedDialect) {
  // The allOf cases turn on whether the branches agree. Disjoint properties are united, required
  // lists are appended and descriptions are joined by a blank. If two branches define one property
  // differently, the first branch is used and a note says so. That comparison is made on the raw
  // schemas: x 1 against x 1.0 is a conflict although x is dropped from the output, whereas a
  // different member order is not.
  const SchemaCase cases[] = {
      // Not objects, and items arrays, pass unchanged.
      SchemaCase{"true", false, "true"},
      SchemaCase{R"(["x"])", false, R"(["x"])"},
      SchemaCase{"{}", false, "{}"},
      SchemaCase{R"({"type":"array","items":[{"type":"string"}]})", false,
                 R"({"type":"ARRAY","items":[{"type":"string"}]})"},
      // Bounds as keywords or as notes.
      SchemaCase{R"({"type":"string","minLength":1,"maxLength":64})", false,
                 R"({"type":"STRING","minLength":1,"maxLength":64})"},
      SchemaCase{R"({"type":"string","minLength":1,"maxLength":64})", true,
                 R"({"type":"STRING","description":"minLength: 1, maxLength: 64"})"},
      SchemaCase{R"({"type":"number","minimum":0.5,"exclusiveMaximum":3})", true,
                 R"({"type":"NUMBER","description":"minimum: 0.5, exclusiveMaximum: 3"})"},
      // Exclusive integer bounds become inclusive ones.
      SchemaCase{R"({"type":"integer","exclusiveMinimum":0,"maximum":10})", false,
                 R"({"type":"INTEGER","minimum":1,"maximum":10})"},
      SchemaCase{R"({"type":"integer","minimum":5,"exclusiveMinimum":2})", false,
                 R"({"type":"INTEGER","minimum":5})"},
      SchemaCase{R"({"type":"integer","exclusiveMinimum":2,"minimum":5})", false,
                 R"({"type":"INTEGER","minimum":5})"},
      SchemaCase{R"({"type":"integer","exclusiveMaximum":10.5})", false,
                 R"({"type":"INTEGER","maximum":10})"},
      SchemaCase{R"({"type":"number","exclusiveMaximum":1.5})", false,
                 R"({"type":"NUMBER","description":"exclusiveMaximum: 1.5"})"},
      SchemaCase{R"({"type":"integer","exclusiveMinimum":1e300})", false,
                 R"({"type":"INTEGER","description":"exclusiveMinimum: 1e+300"})"},
      SchemaCase{R"({"type":["integer","null"],"exclusiveMinimum":1})", false,
                 R"({"type":"INTEGER","description":"exclusiveMinimum: 1"})"},
      SchemaCase{R"({"minimum":3,"minimum2":1,"maximum":2.0})", false,
                 R"({"minimum":3,"maximum":2.0})"},
      // const and enum.
      SchemaCase{R"({"const":"a"})", false, R"({"enum":["a"]})"},
      SchemaCase{R"({"enum":["a","b"],"const":"a"})", false, R"({"enum":["a"]})"},
      SchemaCase{R"({"const":3})", false, R"({"description":"Must be 3."})"},
      SchemaCase{R"({"const":null})", false, R"({"description":"Must be null."})"},
      SchemaCase{R"({"const":{"b":1,"2":0}})", false,
                 R"({"description":"Must be {\"2\":0,\"b\":1}."})"},
      SchemaCase{R"({"enum":[1,2]})", false, R"({"description":"Allowed values: 1, 2."})"},
      SchemaCase{R"({"enum":["x",2]})", false, R"({"description":"Allowed values: \"x\", 2."})"},
      SchemaCase{R"({"enum":"x"})", false, R"({"enum":"x"})"},
      // Notes join an existing description.
      SchemaCase{R"({"description":"D","multipleOf":10})", false,
                 R"j({"description":"D (multipleOf: 10)"})j"},
      SchemaCase{R"({"description":"","multipleOf":10,"x":1})", false,
                 R"({"description":"multipleOf: 10"})"},
      SchemaCase{R"({"multipleOf":[1]})", false, "{}"},
      // Types.
      SchemaCase{R"({"type":["string","null"]})", false, R"({"type":"STRING"})"},
      SchemaCase{R"({"type":["NULL","number"]})", false, R"({"type":"NUMBER"})"},
      SchemaCase{R"({"type":["null"]})", false, "{}"},
      SchemaCase{R"({"type":7})", false, R"({"type":7})"},
      SchemaCase{R"({"type":"array"})", false, R"({"type":"ARRAY","items":{"type":"STRING"}})"},
      SchemaCase{R"({"type":"array","items":{}})", false, R"({"type":"ARRAY","items":{}})"},
      SchemaCase{R"({"type":"array","items":0})", false,
                 R"({"type":"ARRAY","items":{"type":"STRING"}})"},
      // Unions.
      SchemaCase{R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", false,
                 R"({"anyOf":[{"type":"STRING"},{"type":"INTEGER"}]})"},
      SchemaCase{
          R"({"anyOf":[{"type":"string"}],"oneOf":[{"type":"integer"}]})", false,
          R"({"anyOf":[{"type":"STRING"}],"description":"oneOf: additional union constraints omitted."})"},
      SchemaCase{R"({"oneOf":"x"})", false, "{}"},
      // Required narrowed to the declared properties.
      SchemaCase{R"({"properties":{"a":{}},"required":["a","b",1,"a"]})", false,
                 R"({"properties":{"a":{}},"required":["a","a"]})"},
      SchemaCase{R"({"properties":{"a":{}},"required":["b"]})", false,
                 R"({"properties":{"a":{}}})"},
      SchemaCase{R"({"required":["x"]})", false, R"({"required":["x"]})"},
      // Property order and nested notes.
      SchemaCase{R"({"properties":{"b":{},"10":{},"2":{},"__proto__":{},"a":{"multipleOf":2}}})",
                 false,
                 R"({"properties":{"2":{},"10":{},"b":{},"a":{"description":"multipleOf: 2"}}})"},
      SchemaCase{R"({"properties":["x",{"type":"string"}]})", false,
                 R"({"properties":{"0":"x","1":{"type":"STRING"}}})"},
      // Dropped keywords.
      SchemaCase{R"({"additionalProperties":false,"$ref":"#/x","examples":[1],"example":1})", false,
                 R"({"example":1})"},
      // allOf merged or reduced to its first branch.
      SchemaCase{
          R"({"allOf":[{"type":"object","properties":{"a":{"type":"string"}},"required":["a"],"description":"A"},{"properties":{"b":{"type":"integer"}},"required":["b"],"description":"B"}]})",
          false,
          R"({"type":"OBJECT","properties":{"a":{"type":"STRING"},"b":{"type":"INTEGER"}},"required":["a","b"],"description":"A B"})"},
      SchemaCase{
          R"({"description":"D","allOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"a":{"type":"number"}}}]})",
          false,
          R"j({"description":"D (allOf: using the first branch; other intersection constraints omitted.)","properties":{"a":{"type":"STRING"}}})j"},
      SchemaCase{
          R"({"allOf":[{"properties":{"a":{"x":1}}},{"properties":{"a":{"x":1.0}}}]})", false,
          R"({"properties":{"a":{}},"description":"allOf: using the first branch; other intersection constraints omitted."})"},
      SchemaCase{
          R"({"allOf":[{"properties":{"a":{"x":1,"y":2}}},{"properties":{"a":{"y":2,"x":1}}}]})",
          false, R"({"type":"OBJECT","properties":{"a":{}}})"},
      SchemaCase{
          R"({"allOf":[]})", false,
          R"({"description":"allOf: using the first branch; other intersection constraints omitted."})"},
      SchemaCase{
          R"({"allOf":[{"type":"string"},{"maxLength":5}]})", false,
          R"({"type":"STRING","description":"allOf: using the first branch; other intersection constraints omitted."})"},
      SchemaCase{
          R"({"type":"string","allOf":[{"minLength":1}]})", false,
          R"({"type":"STRING","minLength":1,"description":"allOf: using the first branch; other intersection constraints omitted."})"},
      SchemaCase{R"({"allOf":[{"title":"first"},{"title":"second","format":"f"}]})", false,
                 R"({"title":"first","format":"f","type":"OBJECT","properties":{}})"},
  };
  for (const SchemaCase& c : cases) {
    // The values are compared as written text because the text shows member order and number kind.
    // A table entry that is not valid JSON fails inside parse.
    EXPECT_EQ(text(sanitize_schema(parse(c.input), c.bounds_as_notes)), text(parse(c.expected)))
        << c.input;
  }
}

TEST(AntigravitySchemaNote, AllOfNoteComesBeforeMemberNotes) {
  // The single allOf branch is a number, so it has nothing to merge, yet the note is still
  // written. multipleOf stands before allOf in the input, which shows that the order of notes is
  // fixed by the sanitiser and not by the members.
  Value out = sanitize_schema(parse(R"({"multipleOf":3,"allOf":[1]})"), false);
  EXPECT_EQ(out["description"],
            "allOf: using the first branch; other intersection constraints omitted., "
            "multipleOf: 3");
}

TEST(AntigravityTool, DeclarationsAndTheirErrors) {
  // The extra member is not copied, and a tool without parameters gives a declaration without
  // them.
  Value plain = parse(R"({"name":"read","description":"Reads","constrainedSampling":true})");
  EXPECT_EQ(text(*tool_to_function_declaration(plain, false)),
            R"({"name":"read","description":"Reads"})");
  // An explicit null is kept as null, so it stays distinct from a tool that has no parameters
  // member at all.
  Value null_parameters = parse(R"({"name":"n","description":"d","parameters":null})");
  EXPECT_EQ(text(*tool_to_function_declaration(null_parameters, false)),
            R"({"name":"n","description":"d","parameters":null})");
  // The second argument reaches the schema sanitiser as its choice between keywords and notes, so
  // with true the maxLength turns into a description.
  Value notes =
      parse(R"({"name":"n","description":"d","parameters":{"type":"string","maxLength":2}})");
  EXPECT_EQ(
      text(*tool_to_function_declaration(notes, true)),
      R"({"name":"n","description":"d","parameters":{"type":"STRING","description":"maxLength: 2"}})");

  auto bad_name = tool_to_function_declaration(parse(R"({"name":1,"description":"d"})"), false);
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error(), "Invalid Zeb context: tool.name must be a string");
  // A missing description is refused with the same text as one of the wrong type, so callers
  // cannot tell the two apart.
  auto bad_description = tool_to_function_declaration(parse(R"({"name":"n"})"), false);
  ASSERT_FALSE(bad_description.ok());
  EXPECT_EQ(bad_description.error(), "Invalid Zeb context: tool.description must be a string");
}

}  // namespace
}  // namespace qel::providers::antigravity::testing
