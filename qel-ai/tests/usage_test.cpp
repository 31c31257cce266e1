// Usage and its cost, thinking budgets, stop reasons and API kinds, read
// and written.
#include "qel/ai/usage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "value_test_support.hpp"

namespace qel::ai {
namespace {

using testing::read_failure;
using testing::reread;
using testing::value_of;

using testing::Case;

// Checks how usage records, deferred handles, thinking budgets, stop reasons and API identifiers
// are read from JSON values and, for all but the budgets, written back. Each input text is first
// parsed into a value and then handed to the reader under test, so number classes and string
// escapes are settled before the reader sees them. Usage records, handles and stop reasons go
// through a round trip that yields one string, either the rewritten text or the failure cause.
// Budgets and API identifiers are compared as typed results. Error texts are matched in full, so
// rewording a reader's message breaks these tests.
class UsageRead : public ::testing::TestWithParam<Case> {};

TEST_P(UsageRead, WritesBackOrFails) {
  // One comparison serves good and bad rows alike, because reread turns a failure into text
  // starting with "FAILED: ". Values keep their key order, so the expected text also pins the
  // order in which the writer emits fields, whatever order the input used.
  EXPECT_EQ(reread(GetParam().input, read_usage, usage_to_json), GetParam().expected);
}

// The number rows follow the parser's classes, not the numeric value: 12.0, 1e3 and -0 all arrive
// as floats and are refused as a wrong type, though each is a whole number. 9223372036854775808 is
// one above the largest i64 but still fits the unsigned class, so it is an integer with an invalid
// value. For a short array the reported length is the position of the first required element not
// found: [1,2,3,4] passes over the optional positions 4 and 5 and fails at 6, totalTokens.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageRead,
    ::testing::Values(
        // Optional counts left out when absent or null; 0 is present.
        Case{
            R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":10,"cost":{"input":0.5,"output":1,"cacheRead":0,"cacheWrite":0,"total":1.5}})",
            R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":10,"cost":{"input":0.5,"output":1.0,"cacheRead":0.0,"cacheWrite":0.0,"total":1.5}})"},
        Case{
            R"({"reasoning":0,"cacheWrite1h":null,"input":-5,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":10,"extra":[1,{"a":2}],"cost":[0,0,0,0,0]})",
            R"({"input":-5,"output":2,"cacheRead":3,"cacheWrite":4,"reasoning":0,"totalTokens":10,"cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0}})"},
        // Positional: the optional elements before required ones may be null.
        Case{
            "[1,2,3,4,null,null,10,[0,0,0,0,0]]",
            R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":10,"cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0}})"},
        Case{
            "[1,2,3,4,7,8,10,[0,0,0,0,0]]",
            R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"cacheWrite1h":7,"reasoning":8,"totalTokens":10,"cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0}})"},
        // Refusals.
        Case{"[1,2,3,4]", "FAILED: invalid length 6, expected struct Usage with 8 elements"},
        Case{"[1,2,3,4,null,null,10,[0,0,0,0,0],1]",
             "FAILED: invalid length 9, expected fewer elements in array"},
        Case{
            R"({"input":12.0,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":10,"cost":[0,0,0,0,0]})",
            "FAILED: invalid type: floating point `12.0`, expected i64"},
        Case{
            R"({"input":-0,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":10,"cost":[0,0,0,0,0]})",
            "FAILED: invalid type: floating point `-0.0`, expected i64"},
        Case{
            R"({"input":1e3,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":10,"cost":[0,0,0,0,0]})",
            "FAILED: invalid type: floating point `1000.0`, expected i64"},
        Case{
            R"({"input":9223372036854775808,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":10,"cost":[0,0,0,0,0]})",
            "FAILED: invalid value: integer `9223372036854775808`, expected i64"},
        Case{
            R"({"input":"1","output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":10,"cost":[0,0,0,0,0]})",
            "FAILED: invalid type: string \"1\", expected i64"},
        Case{
            R"({"input":null,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":10,"cost":[0,0,0,0,0]})",
            "FAILED: invalid type: null, expected i64"},
        Case{R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"cost":[0,0,0,0,0]})",
             "FAILED: missing field `totalTokens`"},
        Case{R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":1,"cost":null})",
             "FAILED: invalid type: null, expected struct UsageCost"},
        Case{
            R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":1,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0}})",
            "FAILED: missing field `total`"},
        Case{
            R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":1,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":null}})",
            "FAILED: invalid type: null, expected f64"},
        Case{"5", "FAILED: invalid type: integer `5`, expected struct Usage"}));

TEST(UsageCostWrite, NonFiniteAmountsAreNullInTheValue) {
  UsageCost cost{std::nan(""), std::numeric_limits<double>::infinity(), 1, 0, 2};
  const json::Value value = usage_cost_to_json(cost);
  // The nulls are looked for in the value itself, since the JSON writer turns a non-finite float
  // into null anyway and the text alone would not show which step did it.
  EXPECT_TRUE(value["input"].is_null());
  EXPECT_TRUE(value["output"].is_null());
  // A whole amount has to stay a float in the value; stored as an integer it would be written as 1
  // and not 1.0.
  EXPECT_TRUE(value["cacheRead"].is_number_float());
  EXPECT_EQ(json::write(value),
            R"({"input":null,"output":null,"cacheRead":1.0,"cacheWrite":0.0,"total":2.0})");
}

// A separate fixture keeps the row lists apart: an instantiation runs every TEST_P of its
// fixture's suite, so handle rows under UsageRead would also go through the usage reader.
class DeferredHandleRead : public ::testing::TestWithParam<Case> {};

TEST_P(DeferredHandleRead, WritesBackOrFails) {
  EXPECT_EQ(reread(GetParam().input, read_deferred_handle, deferred_handle_to_json),
            GetParam().expected);
}

// The first row shuffles the keys to show that the writer restores its own order, while the
// free-form data member keeps its inner order (b before a) and its 2.0 as a float. A null data or
// expiresAt counts as absent and is not written. In array form the three trailing optional
// elements may be missing, so four elements are enough, and three fail at position 3, the id.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeferredHandleRead,
    ::testing::Values(
        Case{
            R"({"data":{"b":[1,2.0],"a":null},"id":"r1","api":"My-Api","modelId":"m","provider":"p","pollAfterMs":-1,"expiresAt":5})",
            R"({"provider":"p","modelId":"m","api":"My-Api","id":"r1","expiresAt":5,"pollAfterMs":-1,"data":{"b":[1,2.0],"a":null}})"},
        Case{
            R"({"provider":"p","modelId":"m","api":"faux","id":"r1","data":null,"expiresAt":null})",
            R"({"provider":"p","modelId":"m","api":"faux","id":"r1"})"},
        Case{R"(["p","m","a","i"])", R"({"provider":"p","modelId":"m","api":"a","id":"i"})"},
        Case{R"(["p","m","a"])",
             "FAILED: invalid length 3, expected struct DeferredHandle with 7 elements"},
        Case{R"(["p","m","a","i",1,2,3,4])",
             "FAILED: invalid length 8, expected fewer elements in array"},
        Case{R"({"provider":"p","api":"a","id":"i"})", "FAILED: missing field `modelId`"},
        Case{R"({"provider":"p","modelId":"m","api":5,"id":"i"})",
             "FAILED: invalid type: integer `5`, expected a string"},
        Case{R"({"provider":"p","modelId":"m","api":"a","id":"i","expiresAt":1.5})",
             "FAILED: invalid type: floating point `1.5`, expected i64"},
        Case{"null", "FAILED: invalid type: null, expected struct DeferredHandle"}));

TEST(ThinkingBudgetsRead, TakesNonNegativeIntegersPerLevel) {
  struct Row {
    const char* input;
    ThinkingBudgets expected;
  };
  // Array position decides the level, with minimal first and low second, so {"low":1024} fills the
  // second slot. A null level stays unset, an unknown key is ignored whatever its type, and an
  // empty array leaves every level unset. The last row is the largest u64, which would not survive
  // a signed or floating-point step.
  const Row rows[] = {
      {R"({"low":1024,"high":null,"other":"x"})", {std::nullopt, 1024, std::nullopt, std::nullopt}},
      {"[1,2,3,4]", {1, 2, 3, 4}},
      {"[]", {}},
      {R"({"minimal":18446744073709551615})",
       {18446744073709551615ull, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Row& row : rows) {
    auto budgets = read_from_value(value_of(row.input), read_thinking_budgets);
    // Stops here on failure because dereferencing a failed Result throws. The error text is only
    // evaluated when the assertion fails, which matters as error() throws on a successful Result.
    ASSERT_TRUE(budgets.ok()) << row.input << ": " << budgets.error();
    EXPECT_EQ(*budgets, row.expected) << row.input;
  }
  // -1 is an integer outside the range, hence "invalid value", whereas 1.0 below is a float and so
  // "invalid type".
  EXPECT_EQ(read_failure(R"({"low":-1})", read_thinking_budgets),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_failure(R"({"low":1.0})", read_thinking_budgets),
            "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(read_failure("[1,2,3,4,5]", read_thinking_budgets),
            "invalid length 5, expected fewer elements in array");
}

TEST(StopReasonRead, NamesAndSingleKeyObjects) {
  constexpr const char* kUnknownTail =
      ", expected one of `pending`, `stop`, `length`, `tooluse`, `error`, `aborted`, `deferred`";
  // A reason may be a bare string or an object whose single key is the name and whose content is
  // null; both are written back as the bare string. Matching is case-sensitive, so "toolUse" is
  // refused while "tooluse" reads. The key count is checked before the content: {} and a two-key
  // object give the same message, and {"stop":1} fails on its content.
  const std::pair<const char*, std::string> rows[] = {
      {R"("pending")", R"("pending")"},
      {R"("stop")", R"("stop")"},
      {R"("length")", R"("length")"},
      {R"("tooluse")", R"("tooluse")"},
      {R"("error")", R"("error")"},
      {R"("aborted")", R"("aborted")"},
      {R"("deferred")", R"("deferred")"},
      {R"({"stop":null})", R"("stop")"},
      {R"("toolUse")", std::string("FAILED: unknown variant `toolUse`") + kUnknownTail},
      {R"("Stop")", std::string("FAILED: unknown variant `Stop`") + kUnknownTail},
      {R"("")", std::string("FAILED: unknown variant ``") + kUnknownTail},
      {R"({"Stop":null})", std::string("FAILED: unknown variant `Stop`") + kUnknownTail},
      {R"({"stop":null,"length":null})",
       "FAILED: invalid value: map, expected map with a single key"},
      {"{}", "FAILED: invalid value: map, expected map with a single key"},
      {R"({"stop":1})", "FAILED: invalid type: integer `1`, expected unit variant"},
      {R"({"stop":{}})", "FAILED: invalid type: map, expected unit variant"},
      {"3", "FAILED: invalid type: integer `3`, expected string or map"},
      {"null", "FAILED: invalid type: null, expected string or map"},
  };
  for (const auto& [input, expected] : rows) {
    EXPECT_EQ(reread(input, read_stop_reason, stop_reason_to_json), expected) << input;
  }
}

TEST(ApiRead, KnownIdentifiersAndCustomTextRoundTrip) {
  const std::pair<const char*, Api::Kind> rows[] = {
      {R"("openai-completions")", Api::Kind::OpenaiCompletions},
      {R"("mistral-conversations")", Api::Kind::MistralConversations},
      {R"("openai-responses")", Api::Kind::OpenaiResponses},
      {R"("azure-openai-responses")", Api::Kind::AzureOpenaiResponses},
      {R"("openai-codex-responses")", Api::Kind::OpenaiCodexResponses},
      {R"("anthropic-messages")", Api::Kind::AnthropicMessages},
      {R"("bedrock-converse-stream")", Api::Kind::BedrockConverseStream},
      {R"("google-generative-ai")", Api::Kind::GoogleGenerativeAi},
      {R"("google-vertex")", Api::Kind::GoogleVertex},
      {R"("zeb-messages")", Api::Kind::ZebMessages},
      {R"("faux")", Api::Kind::Faux},
      {R"("\u0066aux")", Api::Kind::Faux},
      {R"("Faux")", Api::Kind::Custom},
      {R"("")", Api::Kind::Custom},
      {R"("my-gateway")", Api::Kind::Custom},
  };
  for (const auto& [input, kind] : rows) {
    auto api = read_from_value(value_of(input), read_api);
    ASSERT_TRUE(api.ok()) << input;
    EXPECT_EQ(api->kind(), kind) << input;
    // Compared as values because the texts can differ: the escaped row is written back without its
    // escape.
    EXPECT_EQ(api_to_json(*api), value_of(input)) << input;
  }
  EXPECT_EQ(read_failure("5", read_api), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_failure("null", read_api), "invalid type: null, expected a string");
}

TEST(ApiFromText, CustomNeverHoldsAKnownIdentifier) {
  EXPECT_EQ(Api::from_text("faux"), Api(Api::Kind::Faux));
  // The trailing space is not trimmed, so this text does not become the known kind.
  EXPECT_NE(Api::from_text("faux "), Api(Api::Kind::Faux));
  EXPECT_EQ(Api::from_text("x").text(), "x");
}

}  // namespace
}  // namespace qel::ai
