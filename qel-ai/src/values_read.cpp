/*
 * Reads a tool call or an assistant message from a JSON value by passing its reader to
 * read_from_value.
 */
#include "qel/ai/values.hpp"

namespace qel::ai {

Result<ToolCall> read_tool_call_value(json::Value value) {
  return read_from_value(std::move(value), read_tool_call);
}

Result<AssistantMessage> read_assistant_message_value(json::Value value) {
  return read_from_value(std::move(value), read_assistant_message);
}

}  // namespace qel::ai
