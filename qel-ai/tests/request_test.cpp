// The provider request, read whole from its text: any fault anywhere refuses
// it as a whole.
#include "qel/ai/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "model_fixture.hpp"
#include "qel/json/writer.hpp"

namespace qel::ai {
namespace {

// A complete model text that the tests paste into requests; its id is "m", which the accepted
// cases check for.
const std::string kModel = testing::ModelText().text();
const std::string kContext = R"({"messages":[{"role":"user","content":"hi","timestamp":1}]})";

// Builds an object request around `options`, which is pasted in as raw JSON text, so a caller can
// pass a value of any kind or nesting.
std::string request(const std::string& options) {
  return R"({"model":)" + kModel + R"(,"context":)" + kContext + R"(,"options":)" + options + "}";
}

// Arrays nested `depth` deep, the outermost counting 1.
std::string nested(int depth) {
  // For example, 3 gives [[[]]]. The brackets hold nothing, so depth is the only thing such a text
  // can fail on.
  return std::string(depth, '[') + std::string(depth, ']');
}

// Options come back as the value that was read, whatever its type, with a repeated key collapsed
// to its later value in the first place. The array form takes model, context and options in that
// order, and white space after the request is allowed.
TEST(RequestRead, KeepsOptionsAsReadAndSkipsUnknownKeys) {
  struct Accepted {
    std::string text;
    // The options as written back, or null where the text is not compared.
    const char* options;
  };
  const Accepted cases[] = {
      {request("null"), "null"},
      {request("[1, 2]"), "[1,2]"},
      {request(R"("x")"), R"("x")"},
      {request(R"({"b":1.0,"a":{"z":1,"y":2},"b":2})"), R"({"b":2,"a":{"z":1,"y":2}})"},
      {R"({"extra":{"a":[1]},"options":{},"context":)" + kContext + R"(,"model":)" + kModel +
           R"(,"extra":1})",
       "{}"},
      {"[" + kModel + "," + kContext + ",true]", "true"},
      {request("0") + " \t\r\n", "0"},
      // the outermost object is depth 1, so options may hold 126 more levels
      {request(nested(126)), nullptr},
  };
  for (const auto& c : cases) {
    auto read = read_request(c.text);
    ASSERT_TRUE(read.ok()) << c.text.substr(0, 200) << ": " << read.error();
    // The deeply nested case has no expected text; being accepted is what it tests.
    if (c.options) {
      EXPECT_EQ(json::write(read->options), c.options);
    }
    EXPECT_EQ(read->model.id, "m");
    ASSERT_EQ(read->context.messages.size(), 1u);
  }
}

// When several fields are missing, the first in field order is named: {"options":1} lacks both
// model and context and reports model. Duplicates are made by editing a good request just after
// its opening brace.
TEST(RequestRead, RefusesTheWholeRequest) {
  struct Refused {
    const char* what;
    std::string text;
    const char* failure;  // null: only that it fails
  };
  // Opens a request up to the context value, so that a case can supply its own context and options
  // and must close the object itself.
  const std::string head = R"({"model":)" + kModel + R"(,"context":)";
  const Refused cases[] = {
      {"options missing", R"({"model":)" + kModel + R"(,"context":)" + kContext + "}",
       "missing field `options`"},
      {"model missing first", R"({"options":1})", "missing field `model`"},
      {"model twice", request("1").insert(1, R"("model":)" + kModel + ","),
       "model: duplicate field `model`"},
      {"options twice", R"({"options":1,)" + request("1").substr(1),
       "options: duplicate field `options`"},
      {"positional too short", "[" + kModel + "," + kContext + "]",
       "invalid length 2, expected struct Request with 3 elements"},
      {"positional too long", "[" + kModel + "," + kContext + ",1,2]",
       "invalid length 4, expected fewer elements in array"},
      {"not a record", R"("request")",
       R"(invalid type: string "request", expected struct Request)"},
      {"text after the value", request("1") + " x", nullptr},
      {"a second value", request("1") + "{}", nullptr},
      {"empty text", "", nullptr},
      {"depth 128 in options", request(nested(127)), nullptr},
      {"depth 128 in a message",
       head + R"({"messages":[{"role":"user","content":"hi","timestamp":1,"x":)" + nested(124) +
           R"(}]},"options":1})",
       nullptr},
      {"deep path",
       head + R"({"messages":[],"tools":[{"name":"a","description":"d","parameters":1},)"
              R"({"name":"b","description":"d","parameters":1,"name":"c"}]},"options":1})",
       "context.tools[1].name: duplicate field `name`"},
      {"model fault",
       R"({"model":)" + testing::ModelText().with("maxTokens", "1.0").text() + R"(,"context":)" +
           kContext + R"(,"options":1})",
       "model.maxTokens: invalid type: floating point `1.0`, expected u64"},
      {"message fault",
       head + R"({"messages":[{"role":"user","content":"hi","timestamp":1.5}]},"options":1})",
       "context.messages[0].timestamp: invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_request(c.text);
    ASSERT_FALSE(read.ok());
    // Faults of the JSON text itself, such as excess depth or trailing text, are only required to
    // fail; their wording is not fixed here.
    if (c.failure) {
      EXPECT_EQ(read.error(), c.failure);
    }
  }
}

// The accepted side of the "depth 128 in a message" case above, which nests one array more, 124
// instead of 123. The arrays sit under the unknown key "x", so skipped values count towards the
// depth too.
TEST(RequestRead, DepthLimitCountsAcrossMessages) {
  // 1 request + 1 context + 1 messages + 1 message + 123 = 127: the limit.
  const std::string head = R"({"model":)" + kModel + R"(,"context":)";
  const std::string deepest = head +
                              R"({"messages":[{"role":"user","content":"hi","timestamp":1,"x":)" +
                              nested(123) + R"(}]},"options":1})";
  EXPECT_TRUE(read_request(deepest).ok());
}

}  // namespace
}  // namespace qel::ai
