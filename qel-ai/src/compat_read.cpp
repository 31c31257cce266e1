// Field tables of the four flag records and the reader of the externally
// tagged value that holds one of them.
#include <utility>

#include "qel/ai/compat.hpp"
#include "readers.hpp"
#include "record.hpp"

namespace qel::ai {
namespace {

// The setter for a yes/no field: `into` instantiated with the member and read_bool, so that a
// table row names just the member it fills.
template <auto Member>
constexpr auto flag = &into<Member, read_bool>;

// Matches against the same name table that compat_write.cpp indexes when it writes this setting,
// so a change to that table affects both directions.
Result<MaxTokensField> read_max_tokens_field(const Node& value, ReadContext& context) {
  return read_enum_as<MaxTokensField>(value, kMaxTokensFieldNames, context);
}

Result<ThinkingFormat> read_thinking_format(const Node& value, ReadContext& context) {
  return read_enum_as<ThinkingFormat>(value, kThinkingFormatNames, context);
}

using Completions = OpenaiCompletionsCompat;
// Each row pairs a JSON key with the member it fills, in the order in which the writer puts the
// keys. The requiresReasoningContent row alone carries a second, longer key name; the writer puts
// out only the short one.
constexpr Field<Completions> kCompletionsFields[] = {
    {"supportsStore", FieldKind::Optional, flag<&Completions::supportsStore>},
    {"supportsDeveloperRole", FieldKind::Optional, flag<&Completions::supportsDeveloperRole>},
    {"supportsReasoningEffort", FieldKind::Optional, flag<&Completions::supportsReasoningEffort>},
    {"supportsUsageInStreaming", FieldKind::Optional, flag<&Completions::supportsUsageInStreaming>},
    {"supportsFinishReason", FieldKind::Optional, flag<&Completions::supportsFinishReason>},
    {"maxTokensField", FieldKind::Optional,
     &into<&Completions::maxTokensField, read_max_tokens_field>},
    {"requiresToolResultName", FieldKind::Optional, flag<&Completions::requiresToolResultName>},
    {"requiresAssistantAfterToolResult", FieldKind::Optional,
     flag<&Completions::requiresAssistantAfterToolResult>},
    {"requiresThinkingAsText", FieldKind::Optional, flag<&Completions::requiresThinkingAsText>},
    {"requiresReasoningContent", FieldKind::Optional, flag<&Completions::requiresReasoningContent>,
     "requiresReasoningContentOnAssistantMessages"},
    {"thinkingFormat", FieldKind::Optional,
     &into<&Completions::thinkingFormat, read_thinking_format>},
    {"reasoningCountsTowardMaxTokens", FieldKind::Optional,
     flag<&Completions::reasoningCountsTowardMaxTokens>},
    {"supportsStrictMode", FieldKind::Optional, flag<&Completions::supportsStrictMode>},
    {"sendSessionAffinityHeaders", FieldKind::Optional,
     flag<&Completions::sendSessionAffinityHeaders>},
    {"supportsLongCacheRetention", FieldKind::Optional,
     flag<&Completions::supportsLongCacheRetention>},
};
// Joins the table to the record's name; read_openai_completions_compat hands this to the generic
// record reader.
constexpr Record<Completions> kCompletions{"OpenaiCompletionsCompat", kCompletionsFields};

using Responses = OpenaiResponsesCompat;
// A key added here needs its counterpart in openai_responses_compat_to_json, or the setting is
// lost when the record is written.
constexpr Field<Responses> kResponsesFields[] = {
    {"supportsDeveloperRole", FieldKind::Optional, flag<&Responses::supportsDeveloperRole>},
    {"supportsLongCacheRetention", FieldKind::Optional,
     flag<&Responses::supportsLongCacheRetention>},
    {"supportsStrictMode", FieldKind::Optional, flag<&Responses::supportsStrictMode>},
    {"supportsOpenAIGrammarTools", FieldKind::Optional,
     flag<&Responses::supportsOpenAIGrammarTools>},
};
constexpr Record<Responses> kResponses{"OpenaiResponsesCompat", kResponsesFields};

constexpr Field<BedrockCompat> kBedrockFields[] = {
    {"supportsStrictMode", FieldKind::Optional, flag<&BedrockCompat::supportsStrictMode>},
};
constexpr Record<BedrockCompat> kBedrock{"BedrockCompat", kBedrockFields};

using Anthropic = AnthropicMessagesCompat;
// All rows are yes/no flags, so this record needs no reader of its own for a field, unlike the
// completions table with its two named settings.
constexpr Field<Anthropic> kAnthropicFields[] = {
    {"supportsEagerToolInputStreaming", FieldKind::Optional,
     flag<&Anthropic::supportsEagerToolInputStreaming>},
    {"supportsLongCacheRetention", FieldKind::Optional,
     flag<&Anthropic::supportsLongCacheRetention>},
    {"sendSessionAffinityHeaders", FieldKind::Optional,
     flag<&Anthropic::sendSessionAffinityHeaders>},
    {"supportsCacheControlOnTools", FieldKind::Optional,
     flag<&Anthropic::supportsCacheControlOnTools>},
    {"supportsTemperature", FieldKind::Optional, flag<&Anthropic::supportsTemperature>},
    {"forceAdaptiveThinking", FieldKind::Optional, flag<&Anthropic::forceAdaptiveThinking>},
    {"allowEmptySignature", FieldKind::Optional, flag<&Anthropic::allowEmptySignature>},
    {"supportsStrictTools", FieldKind::Optional, flag<&Anthropic::supportsStrictTools>},
    {"supportsToolReferences", FieldKind::Optional, flag<&Anthropic::supportsToolReferences>},
};
constexpr Record<Anthropic> kAnthropic{"AnthropicMessagesCompat", kAnthropicFields};

// Cast from the index that find_variant returns, so the enumerators must stay in the order of
// kCompatKindNames. The writer indexes the same names by the variant's alternative, which ties
// that order in as well.
enum class Kind { AnthropicMessages, OpenaiCompletions, OpenaiResponses, Bedrock, Other, None };

// Lifts the result for one record type into a result for the variant: an error passes through as
// it is, a value becomes the alternative of its type.
template <class T>
Result<StreamingProtocolCompat> widen_compat(Result<T> read) {
  if (!read) return std::move(read).take_error();
  return StreamingProtocolCompat(std::move(read).value());
}

// Reads the data found under a tag. The caller has already matched the tag, so only the data can
// be refused here.
Result<StreamingProtocolCompat> read_kind_value(Kind kind, Node&& value, ReadContext& context) {
  switch (kind) {
    case Kind::AnthropicMessages:
      return widen_compat(read_anthropic_messages_compat(std::move(value), context));
    case Kind::OpenaiCompletions:
      return widen_compat(read_openai_completions_compat(std::move(value), context));
    case Kind::OpenaiResponses:
      return widen_compat(read_openai_responses_compat(std::move(value), context));
    case Kind::Bedrock:
      return widen_compat(read_bedrock_compat(std::move(value), context));
    case Kind::Other:
      // This kind has no field table: whatever stands under the tag is kept as a free-form value.
      return StreamingProtocolCompat(OtherCompat{read_free_form(std::move(value))});
    case Kind::None:
      // The tagged form of the kind without data is accepted only with null under the tag; an
      // object or a flag there is an error.
      if (value.kind != Node::Kind::Null) return invalid_type(value, "unit variant");
      return StreamingProtocolCompat(NoCompat{});
  }
  // Every enumerator returns above, so this is reached only by a value outside the enum, as when
  // the name table grows and Kind does not.
  return fail("unknown compatibility kind");
}

}  // namespace

Result<OpenaiCompletionsCompat> read_openai_completions_compat(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kCompletions, context);
}

Result<OpenaiResponsesCompat> read_openai_responses_compat(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kResponses, context);
}

Result<BedrockCompat> read_bedrock_compat(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kBedrock, context);
}

Result<AnthropicMessagesCompat> read_anthropic_messages_compat(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kAnthropic, context);
}

// Takes two shapes: a bare string for the kind without data, or an object whose single key is the
// kind and whose value is its data. Any other node is an invalid type.
Result<StreamingProtocolCompat> read_model_compat(Node&& value, ReadContext& context) {
  if (value.kind == Node::Kind::String) {
    auto kind = find_variant(value.string, kCompatKindNames);
    if (!kind) return std::move(kind).take_error();
    // A known kind that needs data is still refused as a bare string, with a different error from
    // that of an unknown name.
    if (static_cast<Kind>(*kind) != Kind::None) {
      return fail("invalid type: unit variant, expected newtype variant");
    }
    return StreamingProtocolCompat(NoCompat{});
  }
  if (value.kind != Node::Kind::Object) return invalid_type(value, "string or map");
  // Must come before front(), which is undefined on an empty list.
  if (value.members.empty()) return not_single_key();
  // Both names refer into value.members. The data is moved out below, while the key stays intact
  // for the error path.
  auto& [name, data] = value.members.front();
  auto kind = find_variant(name, kCompatKindNames);
  if (!kind) return std::move(kind).take_error();
  auto compat = read_kind_value(static_cast<Kind>(*kind), std::move(data), context);
  if (!compat) {
    // The record reader knows nothing of the tag around it, so the tag is put in front of the path
    // here, and only when the data failed. An unknown tag returns earlier without it.
    context.prepend_key(name);
    return compat;
  }
  // Checked last, so with two keys a bad tag or bad data in the first is reported before the
  // surplus key. If the first reads well, the object is still refused and the record just read is
  // dropped.
  if (value.members.size() > 1) return not_single_key();
  return compat;
}

}  // namespace qel::ai
