#pragma once
// The step readers: each record's reader of a pair tree, which the
// top-level readers (read_request, read_message and the value readers of
// from_value.hpp) run with a context of their own. A failure is the bare
// cause; the context holds where it happened.
#include <cstddef>
#include <utility>

#include "qel/ai/content.hpp"
#include "qel/ai/context.hpp"
#include "qel/ai/from_value.hpp"
#include "qel/ai/message.hpp"
#include "qel/ai/model.hpp"
#include "qel/ai/request.hpp"
#include "qel/ai/usage.hpp"
#include "qel/json/node.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"
#include "read_context.hpp"

namespace qel::ai {

// Content blocks: a block of assistant or tool-result content.
[[nodiscard]] Result<Content> read_content_block(Node&& value, ReadContext& context);
// A block of user content; unlike the above it also takes the member's
// index (0 to 3) as its tag.
[[nodiscard]] Result<Content> read_buffered_content_block(Node&& value, ReadContext& context);
// A tool call read on its own, where a "type" it carries must be "toolCall".
[[nodiscard]] Result<ToolCall> read_tool_call(Node&& value, ReadContext& context);

// Conversation messages. One element of the request's "messages" array,
// read in the value family (a repeated key keeps its later value); the
// message must be an object and "role" picks the record.
[[nodiscard]] Result<Message> read_message(Node&& value, ReadContext& context);
// The records read from the whole message object, "role" included and
// checked.
[[nodiscard]] Result<UserMessage> read_user_message(Node&& value, ReadContext& context);
[[nodiscard]] Result<AssistantMessage> read_assistant_message(Node&& value, ReadContext& context);
[[nodiscard]] Result<ToolResultMessage> read_tool_result_message(Node&& value,
                                                                 ReadContext& context);
[[nodiscard]] Result<UserContent> read_user_content(Node&& value, ReadContext& context);

// The provider request.
[[nodiscard]] Result<Request> read_request(Node&& value, ReadContext& context);

// Models and their prices.
[[nodiscard]] Result<Model> read_model(Node&& value, ReadContext& context);
[[nodiscard]] Result<ModelCost> read_model_cost(Node&& value, ReadContext& context);
[[nodiscard]] Result<ModelCostTier> read_model_cost_tier(Node&& value, ReadContext& context);
[[nodiscard]] Result<ThinkingLevel> read_thinking_level(const Node& value, ReadContext& context);
[[nodiscard]] Result<InputKind> read_input_kind(const Node& value, ReadContext& context);

// Stop reasons and API kinds; an API kind never fails on a string: text
// outside the known identifiers is custom.
[[nodiscard]] Result<StopReason> read_stop_reason(const json::Node& value, ReadContext& context);
[[nodiscard]] Result<Api> read_api(json::Node&& value, ReadContext& context);

// Usage, deferred handles and thinking budgets: an object by key, an array
// by position.
[[nodiscard]] Result<Usage> read_usage(Node&& value, ReadContext& context);
[[nodiscard]] Result<UsageCost> read_usage_cost(Node&& value, ReadContext& context);
[[nodiscard]] Result<DeferredHandle> read_deferred_handle(Node&& value, ReadContext& context);
[[nodiscard]] Result<ThinkingBudgets> read_thinking_budgets(Node&& value, ReadContext& context);

// The conversation and its tools.
[[nodiscard]] Result<Context> read_context(Node&& value, ReadContext& context);
[[nodiscard]] Result<Tool> read_tool(Node&& value, ReadContext& context);
[[nodiscard]] Result<ConstrainedSamplingConfig> read_constrained_sampling(Node&& value,
                                                                          ReadContext& context);

// Compatibility settings.
[[nodiscard]] Result<StreamingProtocolCompat> read_model_compat(Node&& value, ReadContext& context);
[[nodiscard]] Result<OpenaiCompletionsCompat> read_openai_completions_compat(Node&& value,
                                                                             ReadContext& context);
[[nodiscard]] Result<OpenaiResponsesCompat> read_openai_responses_compat(Node&& value,
                                                                         ReadContext& context);
[[nodiscard]] Result<BedrockCompat> read_bedrock_compat(Node&& value, ReadContext& context);
[[nodiscard]] Result<AnthropicMessagesCompat> read_anthropic_messages_compat(Node&& value,
                                                                             ReadContext& context);

// The pair tree of a value (consumed), for the value readers: keys are
// unique, a non-negative integer is of the unsigned class whatever the value
// stored. Fails only on a value nested deeper than kMaxValueDepth.
[[nodiscard]] Result<Node> node_from_value(json::Value&& value);

// Runs a record reader `reader(Node&&, ReadContext&)` on a value (consumed)
// in the value family; a failure is the bare cause.
template <class F>
[[nodiscard]] auto read_from_value(json::Value value, F&& reader)
    -> decltype(reader(std::declval<Node&&>(), std::declval<ReadContext&>())) {
  auto node = node_from_value(std::move(value));
  if (!node) return std::move(node).take_error();
  ReadContext context(Family::Value);
  return reader(std::move(node).value(), context);
}

}  // namespace qel::ai
