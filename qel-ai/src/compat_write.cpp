// The written form of the compatibility settings: every flag key, unset as
// null, under the kind's tag.
#include <type_traits>

#include "qel/ai/compat.hpp"
#include "write.hpp"

namespace qel::ai {
namespace {

// Keeps three states apart: unset gives null, while a flag set to false gives false. Both branches
// are spelt as json::Value because the conditional operator needs a common type.
json::Value flag_value(const Flag& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// Taking the names as an array reference lets the compiler deduce their number, which the span in
// write_enum then carries.
template <class E, std::size_t N>
json::Value setting(const std::optional<E>& value, const std::string_view (&names)[N]) {
  if (!value) return nullptr;
  // The enumerator's number is the index into the names, so enum and table must keep the same
  // order; write_enum does not check the range.
  return write_enum(static_cast<std::size_t>(*value), names);
}

}  // namespace

// The keys follow the order of the reader's field table. Since put does not look for an existing
// key, a line repeated here would add the key twice.
json::Value openai_completions_compat_to_json(const OpenaiCompletionsCompat& c) {
  json::Value out = object();
  put(out, "supportsStore", flag_value(c.supportsStore));
  put(out, "supportsDeveloperRole", flag_value(c.supportsDeveloperRole));
  put(out, "supportsReasoningEffort", flag_value(c.supportsReasoningEffort));
  put(out, "supportsUsageInStreaming", flag_value(c.supportsUsageInStreaming));
  put(out, "supportsFinishReason", flag_value(c.supportsFinishReason));
  // One of two settings here that are written as a name and not as true or false; unset, it is
  // null like the flags.
  put(out, "maxTokensField", setting(c.maxTokensField, kMaxTokensFieldNames));
  put(out, "requiresToolResultName", flag_value(c.requiresToolResultName));
  put(out, "requiresAssistantAfterToolResult", flag_value(c.requiresAssistantAfterToolResult));
  put(out, "requiresThinkingAsText", flag_value(c.requiresThinkingAsText));
  put(out, "requiresReasoningContent", flag_value(c.requiresReasoningContent));
  put(out, "thinkingFormat", setting(c.thinkingFormat, kThinkingFormatNames));
  put(out, "reasoningCountsTowardMaxTokens", flag_value(c.reasoningCountsTowardMaxTokens));
  put(out, "supportsStrictMode", flag_value(c.supportsStrictMode));
  put(out, "sendSessionAffinityHeaders", flag_value(c.sendSessionAffinityHeaders));
  put(out, "supportsLongCacheRetention", flag_value(c.supportsLongCacheRetention));
  return out;
}

json::Value openai_responses_compat_to_json(const OpenaiResponsesCompat& c) {
  json::Value out = object();
  put(out, "supportsDeveloperRole", flag_value(c.supportsDeveloperRole));
  put(out, "supportsLongCacheRetention", flag_value(c.supportsLongCacheRetention));
  put(out, "supportsStrictMode", flag_value(c.supportsStrictMode));
  put(out, "supportsOpenAIGrammarTools", flag_value(c.supportsOpenAIGrammarTools));
  return out;
}

// The key is present even when nothing is set: an empty record gives {"supportsStrictMode": null},
// not {}.
json::Value bedrock_compat_to_json(const BedrockCompat& c) {
  json::Value out = object();
  put(out, "supportsStrictMode", flag_value(c.supportsStrictMode));
  return out;
}

// A new flag needs a line here and a row in the reader's table under the same key.
json::Value anthropic_messages_compat_to_json(const AnthropicMessagesCompat& c) {
  json::Value out = object();
  put(out, "supportsEagerToolInputStreaming", flag_value(c.supportsEagerToolInputStreaming));
  put(out, "supportsLongCacheRetention", flag_value(c.supportsLongCacheRetention));
  put(out, "sendSessionAffinityHeaders", flag_value(c.sendSessionAffinityHeaders));
  put(out, "supportsCacheControlOnTools", flag_value(c.supportsCacheControlOnTools));
  put(out, "supportsTemperature", flag_value(c.supportsTemperature));
  put(out, "forceAdaptiveThinking", flag_value(c.forceAdaptiveThinking));
  put(out, "allowEmptySignature", flag_value(c.allowEmptySignature));
  put(out, "supportsStrictTools", flag_value(c.supportsStrictTools));
  put(out, "supportsToolReferences", flag_value(c.supportsToolReferences));
  return out;
}

json::Value compat_to_json(const StreamingProtocolCompat& compat) {
  // Written as a bare string, without an object around it; the reader takes the kind without data
  // in that shape. Returning here also keeps this case away from the tagging below.
  if (std::holds_alternative<NoCompat>(compat)) return "none";
  json::Value data = std::visit(
      [](const auto& record) -> json::Value {
        using T = std::decay_t<decltype(record)>;
        // The choice is made at compile time, so record.value further down is compiled only for
        // the type that has it.
        if constexpr (std::is_same_v<T, AnthropicMessagesCompat>) {
          return anthropic_messages_compat_to_json(record);
        } else if constexpr (std::is_same_v<T, OpenaiCompletionsCompat>) {
          return openai_completions_compat_to_json(record);
        } else if constexpr (std::is_same_v<T, OpenaiResponsesCompat>) {
          return openai_responses_compat_to_json(record);
        } else if constexpr (std::is_same_v<T, BedrockCompat>) {
          return bedrock_compat_to_json(record);
        } else if constexpr (std::is_same_v<T, OtherCompat>) {
          // Written back as it is held, with no keys added for unset flags.
          return record.value;
        } else {
          // NoCompat has already returned above, but std::visit needs a result for each
          // alternative.
          return nullptr;
        }
      },
      compat);
  json::Value out = object();
  // The tag is picked by the position of the alternative in the variant, so reordering the
  // alternatives without kCompatKindNames would write a record under another kind's name.
  put(out, kCompatKindNames[compat.index()], std::move(data));
  return out;
}

}  // namespace qel::ai
