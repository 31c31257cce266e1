// Compatibility settings: the externally tagged kind, the flag records with
// their three states, the second name of one setting, and the written form
// with every key.
#include "qel/ai/compat.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "read_test_support.hpp"

namespace qel::ai {
namespace {

using testing::read_text;

// Written output holds each key in this fixed order, with null for an unset one. The tests compare
// whole strings, so a new or moved setting has to be changed here too.
constexpr const char* kCompletionsUnset =
    R"({"supportsStore":null,"supportsDeveloperRole":null,"supportsReasoningEffort":null,)"
    R"("supportsUsageInStreaming":null,"supportsFinishReason":null,"maxTokensField":null,)"
    R"("requiresToolResultName":null,"requiresAssistantAfterToolResult":null,)"
    R"("requiresThinkingAsText":null,"requiresReasoningContent":null,"thinkingFormat":null,)"
    R"("reasoningCountsTowardMaxTokens":null,"supportsStrictMode":null,)"
    R"("sendSessionAffinityHeaders":null,"supportsLongCacheRetention":null})";

// The unset form with some keys' values replaced.
std::string completions_with(std::initializer_list<std::pair<std::string, std::string>> settings) {
  std::string text = kCompletionsUnset;
  // Each key must exist in the unset text and be given once: for any other key find() returns npos
  // and replace() throws. Values are raw JSON, so strings bring their own quotes. For example,
  // {"supportsStore", "true"} turns "supportsStore":null into "supportsStore":true.
  for (const auto& [key, value] : settings) {
    const std::string needle = "\"" + key + "\":null";
    text.replace(text.find(needle), needle.size(), "\"" + key + "\":" + value);
  }
  return R"({"openaiCompletions":)" + text + "}";
}

// The written form need not equal the input: several spellings of a setting are read, but one is
// written.
struct AcceptedCompat {
  const char* text;
  std::string written;
};

TEST(CompatRecord, ReadsAndWritesBack) {
  // An array fills the settings in their written order, so [true] sets supportsStore and
  // [null,false] sets only the second one. The longer name
  // requiresReasoningContentOnAssistantMessages is read but written as requiresReasoningContent. A
  // unit value may be a string or a map with null. Unknown keys are skipped, even when repeated,
  // while the value under "other" is kept as it is, with its key order and 2.0.
  const AcceptedCompat cases[] = {
      {R"({"openaiCompletions":{}})",
       std::string(R"({"openaiCompletions":)") + kCompletionsUnset + "}"},
      {R"({"openaiCompletions":[]})",
       std::string(R"({"openaiCompletions":)") + kCompletionsUnset + "}"},
      {R"({"openaiCompletions":{"requiresReasoningContentOnAssistantMessages":true}})",
       completions_with({{"requiresReasoningContent", "true"}})},
      {R"({"openaiCompletions":{"maxTokensField":"max_tokens","thinkingFormat":{"deepseek":null}}})",
       completions_with(
           {{"maxTokensField", R"("max_tokens")"}, {"thinkingFormat", R"("deepseek")"}})},
      {R"({"openaiCompletions":[true]})", completions_with({{"supportsStore", "true"}})},
      {R"({"openaiCompletions":{"supportsStore":false,"unknown":[1],"unknown":2}})",
       completions_with({{"supportsStore", "false"}})},
      {R"("none")", R"("none")"},
      {R"({"none":null})", R"("none")"},
      {R"({"other":{"b":1,"a":2.0}})", R"({"other":{"b":1,"a":2.0}})"},
      {R"({"other":null})", R"({"other":null})"},
      {R"({"bedrock":{"supportsStrictMode":true}})", R"({"bedrock":{"supportsStrictMode":true}})"},
      {R"({"openaiResponses":[null,false]})",
       R"({"openaiResponses":{"supportsDeveloperRole":null,"supportsLongCacheRetention":false,)"
       R"("supportsStrictMode":null,"supportsOpenAIGrammarTools":null}})"},
      {R"({"anthropicMessages":{"supportsToolReferences":true,"supportsTemperature":false}})",
       R"({"anthropicMessages":{"supportsEagerToolInputStreaming":null,)"
       R"("supportsLongCacheRetention":null,"sendSessionAffinityHeaders":null,)"
       R"("supportsCacheControlOnTools":null,"supportsTemperature":false,)"
       R"("forceAdaptiveThinking":null,"allowEmptySignature":null,"supportsStrictTools":null,)"
       R"("supportsToolReferences":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto compat = read_text(c.text, read_model_compat);
    ASSERT_TRUE(compat.ok()) << compat.error();
    // The comparison is on exact text, so it covers key order and number format as well as the
    // values.
    EXPECT_EQ(json::write(compat_to_json(*compat)), c.written);
  }
}

TEST(CompatRecord, Refuses) {
  // The whole message is compared, including the path to the offending value, such as
  // "bedrock.supportsStrictMode: ". Faults of the outer value itself have no path.
  struct Refused {
    const char* text;
    const char* failure;
  };
  // Both names of one setting together count as a duplicate, and a first value of null still
  // counts as given. The record has 15 settings, so the array of 16 is too long; its nulls stand
  // at the 6th and 11th places, where true would fail as maxTokensField or thinkingFormat before
  // the length is checked. An empty map and a map with two kinds get the same message, because
  // exactly one key is required.
  const Refused cases[] = {
      {R"({"openaiCompletions":{"requiresReasoningContentOnAssistantMessages":true,)"
       R"("requiresReasoningContent":false}})",
       "openaiCompletions.requiresReasoningContent: duplicate field `requiresReasoningContent`"},
      {R"({"openaiCompletions":{"supportsStore":null,"supportsStore":true}})",
       "openaiCompletions.supportsStore: duplicate field `supportsStore`"},
      {R"({"openaiCompletions":{"maxTokensField":"MAX_TOKENS"}})",
       "openaiCompletions.maxTokensField: unknown variant `MAX_TOKENS`, expected "
       "`max_completion_tokens` or `max_tokens`"},
      {R"({"openaiCompletions":[true,true,true,true,true,null,true,true,true,true,null,true,true,true,true,true]})",
       "openaiCompletions: invalid length 16, expected fewer elements in array"},
      {R"({"openaiCompletions":"x"})",
       R"(openaiCompletions: invalid type: string "x", expected struct OpenaiCompletionsCompat)"},
      {R"("openaiCompletions")", "invalid type: unit variant, expected newtype variant"},
      {R"("None")",
       "unknown variant `None`, expected one of `anthropicMessages`, `openaiCompletions`, "
       "`openaiResponses`, `bedrock`, `other`, `none`"},
      {R"({"none":1})", "none: invalid type: integer `1`, expected unit variant"},
      {R"({"bedrock":{"supportsStrictMode":true},"other":1})",
       "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"anthropicMessages":{"supportsTemperature":1}})",
       "anthropicMessages.supportsTemperature: invalid type: integer `1`, expected a boolean"},
      {R"({"bedrock":{"supportsStrictMode":"true"}})",
       R"(bedrock.supportsStrictMode: invalid type: string "true", expected a boolean)"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
      {R"([1])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto compat = read_text(c.text, read_model_compat);
    // The error may be read only after a failure is certain, so this check stops the test instead
    // of going on.
    ASSERT_FALSE(compat.ok());
    EXPECT_EQ(compat.error(), c.failure);
  }
}

}  // namespace
}  // namespace qel::ai
