// The indented form: the compact writer's leaves, one member or element a
// line, the layout people read in the goal file.
#include <gtest/gtest.h>

#include <string>

#include "qel/json/json.hpp"

namespace qel::json {
namespace {

TEST(IndentedWriter, LaysOutEachMemberAndElementOnItsOwnLine) {
  struct Case {
    const char* name;
    Value value;
    std::size_t indent;
    std::string text;
  };
  const Case cases[] = {
      {"scalar", Value(7), 2, "7"},
      {"empty containers", Value{{"a", Value::array()}, {"o", Value::object()}}, 2,
       "{\n  \"a\": [],\n  \"o\": {}\n}"},
      {"nested, members in insertion order",
       Value{{"z", 1}, {"a", Value::array({true, nullptr, Value{{"k", "v"}}})}}, 2,
       "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null,\n    {\n      \"k\": \"v\"\n    }\n  "
       "]\n}"},
      {"indent of four", Value::array({1, 2}), 4, "[\n    1,\n    2\n]"},
      {"keys and strings escaped as the compact form", Value{{"q\"\n", "\x01\xC3\xA9\xFF"}}, 2,
       "{\n  \"q\\\"\\n\": \"\\u0001\xC3\xA9\xEF\xBF\xBD\"\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_indented(c.value, c.indent), c.text) << c.name;
}

TEST(IndentedWriter, MatchesTheFormerGoalFileLayout) {
  // The goal file was the library's own indented form; files written before
  // and after read the same to a person comparing them.
  Value goal = Value::object();
  goal["active"] = Value{{"title", "Ship \xE2\x9C\x93"},
                         {"budget", -3},
                         {"ratio", 0.25},
                         {"big", 1e300},
                         {"tiny", 5e-324},
                         {"whole", 2.0},
                         {"n", 18446744073709551615ull},
                         {"tab", "a\tb\x7F"}};
  goal["archived"] = Value::array({Value::object(), Value::array()});
  EXPECT_EQ(write_indented(goal, 2), goal.dump(2));
}

TEST(IndentedWriter, WritesAnyDepth) {
  Value deep = Value::array();
  Value* inner = &deep;
  for (int level = 0; level < 100000; ++level) {
    inner->push_back(Value::array());
    inner = &inner->back();
  }
  // No indentation: indented, this depth's text would take the square of
  // it in spaces, gigabytes; what is tested is that no level costs the
  // writer a frame of the call stack.
  const std::string text = write_indented(deep, 0);
  EXPECT_EQ(text.substr(0, 3), "[\n[");
  EXPECT_EQ(text.size(), 4 * 100000 + 2);  // each level "[\n" and "\n]", the last "[]"
  EXPECT_EQ(text.back(), ']');
}

}  // namespace
}  // namespace qel::json
