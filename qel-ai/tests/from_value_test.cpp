// Records read back from built values: tool calls and assistant messages
// with their exact refusal texts, number classes and the nesting limit.
#include "qel/ai/from_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "value_test_support.hpp"

namespace qel::ai {
namespace {

using testing::kUsage;

using testing::value_of;

// Turns JSON values already in memory into tool calls and assistant messages, and checks the
// record or the exact refusal. Two small helpers run a reader and fold both outcomes into one
// string, so tables can list inputs beside expected texts. Most message tests start from one valid
// base value and change a few keys, which ties a refusal to that change. Later tests look past the
// text: at number classes, at whether strings are moved instead of copied, and at how deeply a
// value may nest before it is refused.
std::string tool_call_result(const json::Value& value) {
  auto call = read_tool_call_value(value);
  return call ? json::write(tool_call_to_json(*call)) : "FAILED: " + call.error();
}

// Counterpart for whole messages. It takes a const reference, so a caller can still print the
// value or use it again afterwards.
std::string message_result(const json::Value& value) {
  auto message = read_assistant_message_value(value);
  return message ? json::write(assistant_message_to_json(*message)) : "FAILED: " + message.error();
}

TEST(ToolCallValue, AcceptedAndRefusedWithTheirExactTexts) {
  // In an object the type may be left out, but if present it must be the string toolCall; null
  // does not count as absent. In the positional form it is required and comes first. Of several
  // missing fields the first in record order is named, so a lone arguments reports id. Short
  // arrays report the position of the first required element missing: [] gives 1, as id follows
  // the type, and three elements give 3, the place of arguments.
  const std::pair<const char*, std::string> rows[] = {
      {R"({"type":"toolCall","id":"c1","name":"read","arguments":{"path":"a"}})",
       R"({"type":"toolCall","id":"c1","name":"read","arguments":{"path":"a"}})"},
      {R"({"id":"c1","name":"read","arguments":{"path":"a"}})",
       R"({"type":"toolCall","id":"c1","name":"read","arguments":{"path":"a"}})"},
      {R"({"id":"c1","name":"read","arguments":null,"namespace":null,"foo":[1]})",
       R"({"type":"toolCall","id":"c1","name":"read","arguments":null})"},
      {R"(["toolCall","c1","read",{}])",
       R"({"type":"toolCall","id":"c1","name":"read","arguments":{}})"},
      {R"(["toolCall","c1","read",{},null,"ns"])",
       R"({"type":"toolCall","id":"c1","name":"read","arguments":{},"namespace":"ns"})"},
      {R"({"type":"text","id":"c1","name":"read","arguments":{}})",
       "FAILED: expected \"toolCall\", got \"text\""},
      {R"({"type":null,"id":"c1","name":"read","arguments":{}})",
       "FAILED: invalid type: null, expected a string"},
      {R"({"id":"c1","name":"read"})", "FAILED: missing field `arguments`"},
      {R"({"arguments":{}})", "FAILED: missing field `id`"},
      {R"({"id":"c1","arguments":{}})", "FAILED: missing field `name`"},
      {R"({"id":5,"name":"read","arguments":{}})",
       "FAILED: invalid type: integer `5`, expected a string"},
      // The first failing pair ends the read.
      {R"({"name":1,"id":5,"arguments":{}})",
       "FAILED: invalid type: integer `1`, expected a string"},
      {R"({"id":"c","name":"n","arguments":{},"thoughtSignature":false})",
       "FAILED: invalid type: boolean `false`, expected a string"},
      {"null", "FAILED: invalid type: null, expected struct ToolCall"},
      {"true", "FAILED: invalid type: boolean `true`, expected struct ToolCall"},
      {R"("x")", "FAILED: invalid type: string \"x\", expected struct ToolCall"},
      {"10.5", "FAILED: invalid type: floating point `10.5`, expected struct ToolCall"},
      {"[]", "FAILED: invalid length 1, expected struct ToolCall with 6 elements"},
      {R"(["toolCall"])", "FAILED: invalid length 1, expected struct ToolCall with 6 elements"},
      {R"(["toolCall","c1"])",
       "FAILED: invalid length 2, expected struct ToolCall with 6 elements"},
      {R"(["toolCall","c1","read"])",
       "FAILED: invalid length 3, expected struct ToolCall with 6 elements"},
      {R"(["toolCall","c1","read",{},null,null,1])",
       "FAILED: invalid length 7, expected fewer elements in array"},
      {R"([null,"c1","read",{}])", "FAILED: invalid type: null, expected a string"},
      {R"(["image","c1","read",{}])", "FAILED: expected \"toolCall\", got \"image\""},
  };
  for (const auto& [input, expected] : rows) {
    EXPECT_EQ(tool_call_result(value_of(input)), expected) << input;
  }
}

TEST(ToolCallValue, ArgumentsKeepNumberClassesAndKeyOrder) {
  // The keys go in as z, a, m so that sorting would be noticed, and the three values cover a
  // float, a signed and an unsigned integer.
  json::Value arguments = json::Value::object();
  arguments["z"] = 1.0;
  arguments["a"] = int64_t{-2};
  arguments["m"] = uint64_t{3};
  json::Value call = json::Value::object();
  call["id"] = "c";
  call["name"] = "n";
  call["arguments"] = arguments;
  auto read = read_tool_call_value(call);
  ASSERT_TRUE(read.ok()) << read.error();
  // The whole float must keep its fraction: 1.0 written as 1 would read back as an integer.
  EXPECT_EQ(json::write(read->arguments), R"({"z":1.0,"a":-2,"m":3})");
  EXPECT_TRUE(read->arguments["z"].is_number_float());
}

// An assistant message object, each of `changes` then set on it (null
// erases the key), as the stream conversion builds its values.
json::Value message_value(const json::Value& changes = json::Value::object()) {
  // The base is complete and valid, so whatever a test refuses comes from its own changes. The
  // usage text is spliced in before parsing.
  json::Value message = value_of(
      std::string(
          R"({"role":"assistant","content":[],"api":"faux","provider":"p","model":"m","usage":)") +
      kUsage + R"(,"stopReason":"stop","timestamp":7})");
  for (const auto& [key, value] : changes.items()) {
    // Null means removal here, so this helper cannot store a null at the top level. Tests that
    // need one assign it to the finished message themselves.
    if (value.is_null()) {
      message.erase(key);
    } else {
      message[key] = value;
    }
  }
  return message;
}

TEST(AssistantMessageValue, RefusalsWithTheirExactTexts) {
  // Required fields are checked in record order: with role, content and api all gone, role is
  // named. A fraction where an integer belongs is an invalid type, but 9223372036854775808, one
  // above the largest i64, is an invalid value. Positional messages have 14 places. With five
  // given, places 5 and 6 are optional and usage at 7 is the first one missed, hence length 7;
  // with thirteen, just the timestamp at 13 is missing.
  const std::pair<json::Value, std::string> rows[] = {
      {message_value(value_of(R"({"role":null})")), "missing field `role`"},
      {message_value(value_of(R"({"role":null,"content":null,"api":null})")),
       "missing field `role`"},
      {message_value(value_of(R"({"role":"user"})")), "expected \"assistant\", got \"user\""},
      {message_value(value_of(R"({"role":7})")), "invalid type: integer `7`, expected a string"},
      {message_value(value_of(R"({"api":null,"timestamp":null})")), "missing field `api`"},
      {message_value(value_of(R"({"content":{}})")), "invalid type: map, expected a sequence"},
      {message_value(value_of(R"({"content":[{"text":"hi"}]})")), "missing field `type`"},
      {message_value(value_of(R"({"content":[{"type":"video"}]})")),
       "unknown variant `video`, expected one of `text`, `thinking`, `image`, `toolCall`"},
      {message_value(value_of(R"({"content":[{"type":0,"text":"hi"}]})")),
       "invalid type: integer `0`, expected variant identifier"},
      {message_value(value_of(R"({"content":[5]})")),
       "invalid type: integer `5`, expected internally tagged enum Content"},
      {message_value(value_of(R"({"content":[{"type":"text","text":"a","textSignature":1}]})")),
       "invalid type: integer `1`, expected a string"},
      {message_value(value_of(R"({"content":[["text","text","a","s","x"]]})")),
       "invalid length 4, expected 3 elements in sequence"},
      {message_value(value_of(
           R"({"usage":{"input":10.5,"output":0,"cacheRead":0,"cacheWrite":0,"totalTokens":0,"cost":[0,0,0,0,0]}})")),
       "invalid type: floating point `10.5`, expected i64"},
      {message_value(value_of(
           R"({"usage":{"input":9223372036854775808,"output":0,"cacheRead":0,"cacheWrite":0,"totalTokens":0,"cost":[0,0,0,0,0]}})")),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {message_value(value_of(
           R"({"usage":[0,0,0,0,null,null,0,{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":"1"}]})")),
       "invalid type: string \"1\", expected f64"},
      {message_value(value_of(R"({"usage":"u"})")),
       "invalid type: string \"u\", expected struct Usage"},
      {message_value(value_of(R"({"usage":[0,0,0,0,null,null,0,true]})")),
       "invalid type: boolean `true`, expected struct UsageCost"},
      {message_value(value_of(R"({"deferred":5})")),
       "invalid type: integer `5`, expected struct DeferredHandle"},
      {message_value(value_of(R"({"stopReason":{"stop":null,"length":null}})")),
       "invalid value: map, expected map with a single key"},
      {message_value(value_of(R"({"stopReason":"toolUse"})")),
       "unknown variant `toolUse`, expected one of `pending`, `stop`, `length`, `tooluse`, "
       "`error`, `aborted`, `deferred`"},
      {message_value(value_of(R"({"stopReason":1})")),
       "invalid type: integer `1`, expected string or map"},
      {message_value(value_of(R"({"endTurn":"true"})")),
       "invalid type: string \"true\", expected a boolean"},
      {message_value(value_of(R"({"timestamp":1.5})")),
       "invalid type: floating point `1.5`, expected i64"},
      {json::Value(nullptr), "invalid type: null, expected struct AssistantMessage"},
      {json::Value(-5), "invalid type: integer `-5`, expected struct AssistantMessage"},
      {json::Value("a\"b"), "invalid type: string \"a\\\"b\", expected struct AssistantMessage"},
      {value_of(R"(["assistant",[],"faux","p","m"])"),
       "invalid length 7, expected struct AssistantMessage with 14 elements"},
      {value_of(R"(["assistant",[],"faux"])"),
       "invalid length 3, expected struct AssistantMessage with 14 elements"},
      {value_of(std::string(R"(["assistant",[],"faux","p","m",null,null,)") + kUsage +
                R"(,"stop",null,null,null,null])"),
       "invalid length 13, expected struct AssistantMessage with 14 elements"},
      {value_of(std::string(R"(["assistant",[],"faux","p","m",null,null,)") + kUsage +
                R"(,"stop",null,null,null,null,1,2])"),
       "invalid length 15, expected fewer elements in array"},
  };
  for (const auto& [value, expected] : rows) {
    // The rows leave out the FAILED prefix, so it is added here to match what the helper returns.
    EXPECT_EQ(message_result(value), "FAILED: " + expected) << json::write(value);
  }
}

// The stream conversion stores whole counts as integers and the rest as
// floats; the reader takes the class as stored.
TEST(AssistantMessageValue, NumbersAreReadInTheClassTheBuilderStored) {
  // Sets one count in the nested usage directly. This also lets a null through, which the change
  // list would have treated as removal.
  auto with_input = [](json::Value input) {
    json::Value message = message_value();
    message["usage"]["input"] = std::move(input);
    return message_result(message);
  };
  // A whole number stored as a float is not converted, even though 5.0 would fit an integer
  // exactly.
  EXPECT_EQ(with_input(5.0), "FAILED: invalid type: floating point `5.0`, expected i64");
  EXPECT_EQ(with_input(nullptr), "FAILED: invalid type: null, expected i64");
  // The value is 2 to the power 63 and must be stored unsigned, as it does not fit a signed 64-bit
  // integer.
  EXPECT_EQ(with_input(uint64_t{9223372036854775808ull}),
            "FAILED: invalid value: integer `9223372036854775808`, expected i64");
  // Negative counts are accepted. The search text includes the usage key and the comma, so it
  // cannot match the input amount under cost or a longer number such as -30.
  EXPECT_NE(with_input(int64_t{-3}).find(R"("usage":{"input":-3,)"), std::string::npos);
  EXPECT_NE(with_input(int64_t{4}).find(R"("usage":{"input":4,)"), std::string::npos);

  json::Value total_null = message_value();
  // Cost amounts accept integers as well as floats, but null is not taken as zero.
  total_null["usage"]["cost"]["total"] = nullptr;
  EXPECT_EQ(message_result(total_null), "FAILED: invalid type: null, expected f64");
}

TEST(AssistantMessageValue, AcceptsAbsentOptionalsAndSkipsUnknownKeys) {
  const std::string plain = message_result(message_value());
  const json::Value changed =
      value_of(R"({"deferred":null,"endTurn":null,"responseId":null,"foo":{"any":[1]}})");
  json::Value message = message_value();
  // Assigned one by one and not through the helper above, so the nulls really are in the value
  // when it is read.
  for (const auto& [key, value] : changed.items()) message[key] = value;
  EXPECT_EQ(message_result(message), plain);
  // Without this check the comparison above would also hold if both messages were refused for the
  // same reason.
  EXPECT_EQ(plain.rfind("FAILED", 0), std::string::npos) << plain;

  json::Value usage_null = message_value();
  // Usage is required, so a null is read as a wrong type, unlike the optional fields set to null
  // above.
  usage_null["usage"] = nullptr;
  EXPECT_EQ(message_result(usage_null), "FAILED: invalid type: null, expected struct Usage");
}

TEST(AssistantMessageValue, PositionalFormReadsLikeTheObject) {
  // The nulls hold the places of absent optionals, so later elements keep their positions: rid is
  // at 6, usage at 7, stop at 8, true for endTurn at 12 and the timestamp at 13.
  const json::Value positional =
      value_of(std::string(R"(["assistant",[["text","text","hi"]],"faux","p","m",null,"rid",)") +
               kUsage + R"(,"stop",null,null,null,true,7])");
  json::Value object = message_value();
  object["content"] = value_of(R"([{"type":"text","text":"hi"}])");
  object["responseId"] = "rid";
  object["endTurn"] = true;
  EXPECT_EQ(message_result(positional), message_result(object));
}

TEST(AssistantMessageValue, CostAmountsAreFloatsEvenWhenGivenAsIntegers) {
  auto message = read_assistant_message_value(message_value());
  ASSERT_TRUE(message.ok()) << message.error();
  EXPECT_EQ(message->usage.cost.total, 0.0);
  // Comparing with 0.0 does not show how an amount is written, so the written value is asked for
  // its class. The base usage supplies the amount.
  EXPECT_TRUE(assistant_message_to_json(*message)["usage"]["cost"]["input"].is_number_float());
}

// The value is consumed: its texts move into the record, and the free-form
// arguments are rebuilt around the same strings.
TEST(ToolCallValue, TakesTextsOutOfTheValue) {
  // Long enough to live on the heap in common string implementations, where a move hands over the
  // same bytes. A short string may sit inside the object itself, and its address would change even
  // when moved.
  const std::string long_text(100, 'x');
  json::Value call = {{"id", long_text}, {"name", "n"}, {"arguments", {{"k", long_text}}}};
  // get_ref gives access to the stored string without copying it. Both addresses must be noted
  // before the value is moved away below.
  const char* id_bytes = call["id"].get_ref<const std::string&>().data();
  const char* argument_bytes = call["arguments"]["k"].get_ref<const std::string&>().data();
  auto read = read_tool_call_value(std::move(call));
  ASSERT_TRUE(read.ok()) << read.error();
  // Compares addresses, not contents: equal text at another address would mean that the string had
  // been copied.
  EXPECT_EQ(read->id.data(), id_bytes);
  EXPECT_EQ(read->arguments["k"].get_ref<const std::string&>().data(), argument_bytes);
}

// Builds the nest in a loop, so that making a very deep value needs no deep recursion. Depth
// counts the outermost array: 1 gives [] and 3 gives [[[]]].
json::Value nested_arrays(std::size_t depth) {
  json::Value root = json::Value::array();
  json::Value* inner = &root;
  for (std::size_t level = 1; level < depth; ++level) {
    inner->push_back(json::Value::array());
    // Steps into the array just added. The pointer stays valid because its parent receives no
    // further element.
    inner = &inner->back();
  }
  return root;
}

json::Value tool_call_with_arguments(json::Value arguments) {
  json::Value call = {{"id", "c"}, {"name", "n"}};
  // Moved, since copying would have to walk through all the levels of a nest that may be tens of
  // thousands deep.
  call["arguments"] = std::move(arguments);
  return call;
}

// Values built by code can nest deeper than any stack could follow: past
// the stated depth they are refused, never a crash.
TEST(ToolCallValue, RefusesValuesNestedBeyondTheLimit) {
  // The call object is depth 1, so its arguments may take the rest.
  auto at_limit = read_tool_call_value(tool_call_with_arguments(nested_arrays(kMaxValueDepth - 1)));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  // Each array is written as two brackets and nothing else, so the size proves that no level was
  // lost. With a limit of 4, three arrays would give [[[]]], six characters.
  EXPECT_EQ(json::write(at_limit->arguments).size(), 2 * (kMaxValueDepth - 1));

  // Built from the constant, so the expected text follows if the limit is changed.
  const std::string refusal = "nesting deeper than " + std::to_string(kMaxValueDepth) + " levels";
  // One array more than in the accepted case: the call object and its arguments together are now a
  // single level past the limit.
  EXPECT_EQ(read_tool_call_value(tool_call_with_arguments(nested_arrays(kMaxValueDepth))).error(),
            refusal);
  // Far beyond the limit the answer has to be the same refusal, and it must come before anything
  // follows the value down to its end.
  EXPECT_EQ(read_tool_call_value(tool_call_with_arguments(nested_arrays(70000))).error(), refusal);
  // The message reader keeps the same limit. The nest is the value itself here, and the depth is
  // reported even though an array holding one array is no valid message either.
  EXPECT_EQ(read_message(nested_arrays(70000)).error(), refusal);
}

}  // namespace
}  // namespace qel::ai
