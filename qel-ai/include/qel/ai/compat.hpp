#pragma once
// Per-protocol compatibility settings a model may carry: three-state flags
// telling a protocol client how a service departs from its protocol.
#include <optional>
#include <string_view>
#include <variant>

#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::ai {

using Flag = std::optional<bool>;  // unset, false or true

enum class ThinkingFormat { Openai, Deepseek };
inline constexpr std::string_view kThinkingFormatNames[] = {"openai", "deepseek"};

enum class MaxTokensField { MaxCompletionTokens, MaxTokens };
inline constexpr std::string_view kMaxTokensFieldNames[] = {"max_completion_tokens", "max_tokens"};

struct OpenaiCompletionsCompat {
  Flag supportsStore;
  Flag supportsDeveloperRole;
  Flag supportsReasoningEffort;
  Flag supportsUsageInStreaming;
  Flag supportsFinishReason;
  std::optional<MaxTokensField> maxTokensField;
  Flag requiresToolResultName;
  Flag requiresAssistantAfterToolResult;
  Flag requiresThinkingAsText;
  Flag requiresReasoningContent;
  std::optional<ThinkingFormat> thinkingFormat;
  Flag reasoningCountsTowardMaxTokens;
  Flag supportsStrictMode;
  Flag sendSessionAffinityHeaders;
  Flag supportsLongCacheRetention;

  friend bool operator==(const OpenaiCompletionsCompat&, const OpenaiCompletionsCompat&) = default;
};

struct OpenaiResponsesCompat {
  Flag supportsDeveloperRole;
  Flag supportsLongCacheRetention;
  Flag supportsStrictMode;
  Flag supportsOpenAIGrammarTools;

  friend bool operator==(const OpenaiResponsesCompat&, const OpenaiResponsesCompat&) = default;
};

struct BedrockCompat {
  Flag supportsStrictMode;

  friend bool operator==(const BedrockCompat&, const BedrockCompat&) = default;
};

struct AnthropicMessagesCompat {
  Flag supportsEagerToolInputStreaming;
  Flag supportsLongCacheRetention;
  Flag sendSessionAffinityHeaders;
  Flag supportsCacheControlOnTools;
  Flag supportsTemperature;
  Flag forceAdaptiveThinking;
  Flag allowEmptySignature;
  Flag supportsStrictTools;
  Flag supportsToolReferences;

  friend bool operator==(const AnthropicMessagesCompat&, const AnthropicMessagesCompat&) = default;
};

// The `other` kind: any value, kept as read.
struct OtherCompat {
  json::Value value;

  friend bool operator==(const OtherCompat&, const OtherCompat&) = default;
};

// The `none` kind: written as the bare string "none".
struct NoCompat {
  friend bool operator==(const NoCompat&, const NoCompat&) = default;
};

// The alternatives stand in the order of the kind names below.
using StreamingProtocolCompat =
    std::variant<AnthropicMessagesCompat, OpenaiCompletionsCompat, OpenaiResponsesCompat,
                 BedrockCompat, OtherCompat, NoCompat>;
inline constexpr std::string_view kCompatKindNames[] = {
    "anthropicMessages", "openaiCompletions", "openaiResponses", "bedrock", "other", "none"};

// Flag records write every key, unset as null.
[[nodiscard]] json::Value compat_to_json(const StreamingProtocolCompat& compat);
[[nodiscard]] json::Value openai_completions_compat_to_json(const OpenaiCompletionsCompat& compat);
[[nodiscard]] json::Value openai_responses_compat_to_json(const OpenaiResponsesCompat& compat);
[[nodiscard]] json::Value bedrock_compat_to_json(const BedrockCompat& compat);
[[nodiscard]] json::Value anthropic_messages_compat_to_json(const AnthropicMessagesCompat& compat);

}  // namespace qel::ai
