#pragma once
// Records read back from JSON values that the providers' own code built.
// Their failure texts reach the user (inside a final message's
// "errorMessage"), so they are fixed, and carry no line or column.
//
// The value is consumed: its texts and nested values move into the record,
// and only free-form values are rebuilt, element by element.
#include <cstddef>

#include "qel/ai/content.hpp"
#include "qel/ai/message.hpp"
#include "qel/ai/usage.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::ai {

// Values built by code may nest deeper than a thread's stack could follow;
// a value nested deeper than this (the outermost counting as depth 1) is
// refused with "nesting deeper than 512 levels". It lies well above the
// depth of a read text wrapped in a few records.
inline constexpr std::size_t kMaxValueDepth = 512;

// A block of assistant or tool-result content, tagged on "type".
[[nodiscard]] Result<Content> read_content_block_value(json::Value value);
// The records below: an object by key, an array by position.
[[nodiscard]] Result<Usage> read_usage_value(json::Value value);
[[nodiscard]] Result<ThinkingBudgets> read_thinking_budgets_value(json::Value value);

// An object by key (a "type" it carries must be "toolCall"), an array by
// position (six positions); anything else fails.
[[nodiscard]] Result<ToolCall> read_tool_call_value(json::Value value);

// An object by key ("role" required and checked), an array by position
// (fourteen positions); anything else fails.
[[nodiscard]] Result<AssistantMessage> read_assistant_message_value(json::Value value);

}  // namespace qel::ai
