#pragma once
// Records read back from JSON values that the providers' own code built.
// Their failure texts reach the user (inside a final message's
// "errorMessage"), so they are fixed, and carry no line or column.
#include <utility>

#include "qel/ai/content.hpp"
#include "qel/ai/message.hpp"
#include "qel/ai/read.hpp"
#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::ai {

// Runs a record reader `reader(const Node&, ReadContext&)` on a value
// (consumed) in the value family; a failure is the bare cause.
template <class F>
auto read_from_value(json::Value value, F&& reader) {
  const Node node = node_from_value(std::move(value));
  ReadContext context(Family::Value);
  return reader(node, context);
}

// An object by key (a "type" it carries must be "toolCall"), an array by
// position (six positions); anything else fails.
Result<ToolCall> read_tool_call_value(json::Value value);

// An object by key ("role" required and checked), an array by position
// (fourteen positions); anything else fails.
Result<AssistantMessage> read_assistant_message_value(json::Value value);

}  // namespace qel::ai
