#include <type_traits>

#include "qel/ai/compat.hpp"
#include "qel/ai/write.hpp"

namespace qel::ai {
namespace {

json::Value flag(const Flag& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

template <class E, std::size_t N>
json::Value setting(const std::optional<E>& value, const std::string_view (&names)[N]) {
  if (!value) return nullptr;
  return write_enum(static_cast<std::size_t>(*value), names);
}

}  // namespace

json::Value openai_completions_compat_to_json(const OpenaiCompletionsCompat& c) {
  json::Value out = object();
  put(out, "supportsStore", flag(c.supportsStore));
  put(out, "supportsDeveloperRole", flag(c.supportsDeveloperRole));
  put(out, "supportsReasoningEffort", flag(c.supportsReasoningEffort));
  put(out, "supportsUsageInStreaming", flag(c.supportsUsageInStreaming));
  put(out, "supportsFinishReason", flag(c.supportsFinishReason));
  put(out, "maxTokensField", setting(c.maxTokensField, kMaxTokensFieldNames));
  put(out, "requiresToolResultName", flag(c.requiresToolResultName));
  put(out, "requiresAssistantAfterToolResult", flag(c.requiresAssistantAfterToolResult));
  put(out, "requiresThinkingAsText", flag(c.requiresThinkingAsText));
  put(out, "requiresReasoningContent", flag(c.requiresReasoningContent));
  put(out, "thinkingFormat", setting(c.thinkingFormat, kThinkingFormatNames));
  put(out, "reasoningCountsTowardMaxTokens", flag(c.reasoningCountsTowardMaxTokens));
  put(out, "supportsStrictMode", flag(c.supportsStrictMode));
  put(out, "sendSessionAffinityHeaders", flag(c.sendSessionAffinityHeaders));
  put(out, "supportsLongCacheRetention", flag(c.supportsLongCacheRetention));
  return out;
}

json::Value openai_responses_compat_to_json(const OpenaiResponsesCompat& c) {
  json::Value out = object();
  put(out, "supportsDeveloperRole", flag(c.supportsDeveloperRole));
  put(out, "supportsLongCacheRetention", flag(c.supportsLongCacheRetention));
  put(out, "supportsStrictMode", flag(c.supportsStrictMode));
  put(out, "supportsOpenAIGrammarTools", flag(c.supportsOpenAIGrammarTools));
  return out;
}

json::Value bedrock_compat_to_json(const BedrockCompat& c) {
  json::Value out = object();
  put(out, "supportsStrictMode", flag(c.supportsStrictMode));
  return out;
}

json::Value anthropic_messages_compat_to_json(const AnthropicMessagesCompat& c) {
  json::Value out = object();
  put(out, "supportsEagerToolInputStreaming", flag(c.supportsEagerToolInputStreaming));
  put(out, "supportsLongCacheRetention", flag(c.supportsLongCacheRetention));
  put(out, "sendSessionAffinityHeaders", flag(c.sendSessionAffinityHeaders));
  put(out, "supportsCacheControlOnTools", flag(c.supportsCacheControlOnTools));
  put(out, "supportsTemperature", flag(c.supportsTemperature));
  put(out, "forceAdaptiveThinking", flag(c.forceAdaptiveThinking));
  put(out, "allowEmptySignature", flag(c.allowEmptySignature));
  put(out, "supportsStrictTools", flag(c.supportsStrictTools));
  put(out, "supportsToolReferences", flag(c.supportsToolReferences));
  return out;
}

json::Value compat_to_json(const StreamingProtocolCompat& compat) {
  if (std::holds_alternative<NoCompat>(compat)) return "none";
  json::Value data = std::visit(
      [](const auto& record) -> json::Value {
        using T = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<T, AnthropicMessagesCompat>) {
          return anthropic_messages_compat_to_json(record);
        } else if constexpr (std::is_same_v<T, OpenaiCompletionsCompat>) {
          return openai_completions_compat_to_json(record);
        } else if constexpr (std::is_same_v<T, OpenaiResponsesCompat>) {
          return openai_responses_compat_to_json(record);
        } else if constexpr (std::is_same_v<T, BedrockCompat>) {
          return bedrock_compat_to_json(record);
        } else if constexpr (std::is_same_v<T, OtherCompat>) {
          return record.value;
        } else {
          return nullptr;
        }
      },
      compat);
  json::Value out = object();
  put(out, kCompatKindNames[compat.index()], std::move(data));
  return out;
}

}  // namespace qel::ai
