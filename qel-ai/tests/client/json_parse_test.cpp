// The lenient reading of streamed JSON: the best value of any prefix, the
// escape fixes and the closing of open strings and containers.
#include "json_parse.hpp"

#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace qel::ai {
namespace {

using testing::js;

TEST(ParseStreamingJson, GivesTheBestValueOfAnyPrefix) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {"", "{}"},
      {" \t\n ", "{}"},
      {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})"},
      {R"({"a":1)", R"({"a":1})"},
      {R"({"a":1,)", R"({"a":1})"},
      {"[1, 2, ", "[1,2]"},
      {R"({"path":"src/ma)", R"({"path":"src/ma"})"},
      {R"({"a":[{"b":[1,{"c":"d)", R"({"a":[{"b":[1,{"c":"d"}]}]})"},
      {R"({"a":1,"na)", "{}"},
      {R"({"a":1,"name":)", "{}"},
      {R"({"a":tr)", "{}"},
      {"{\"s\":\"line\nbreak\ttab\"}", R"({"s":"line\nbreak\ttab"})"},
      {R"({"p":"C:\Users\x"})", R"({"p":"C:\\Users\\x"})"},
      {R"({"p":"a\nb"})", R"({"p":"a\nb"})"},
      {R"({"p":"end\)", R"({"p":"end\\"})"},
      {R"({"p":"\u12x"})", R"({"p":"\\u12x"})"},
      {R"("cut off)", R"("cut off")"},
      {"42", "42"},
      {R"({"a":1} tail)", "{}"},
      {"[1,2,]", "{}"},
      {"[1}", "{}"},
      {R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})"},
  };
  for (const Case& c : cases) {
    const json::Value value = parse_streaming_json(c.text);
    EXPECT_EQ(json::write(value), json::write(js(c.value))) << c.text;
  }
  EXPECT_EQ(parse_streaming_json(std::nullopt), json::Value::object());
}

TEST(FixJsonEscapes, EscapesControlsAndStrayBackslashesInsideStringsOnly) {
  EXPECT_EQ(fix_json_escapes("\"a\x01\x1f\b\"\x01"), "\"a\\u0001\\u001f\\b\"\x01");
  EXPECT_EQ(fix_json_escapes(R"("\q\"\u00e9")"), R"("\\q\"\u00e9")");
  EXPECT_EQ(fix_json_escapes("\"\xc3\xa9\x7f\""), "\"\xc3\xa9\x7f\"");
}

TEST(RepairJson, ClosesOpenStringsAndContainers) {
  EXPECT_EQ(json::write(*repair_json(R"({"a":["x)")), R"({"a":["x"]})");
  EXPECT_FALSE(repair_json(R"({"a":"x\)"));  // the closing quote is escaped
}

}  // namespace
}  // namespace qel::ai
