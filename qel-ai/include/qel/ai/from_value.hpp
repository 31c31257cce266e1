#pragma once
// Records read back from JSON values that the providers' own code built.
// Their failure texts reach the user (inside a final message's
// "errorMessage"), so they are fixed, and carry no line or column.
//
// The value is consumed: its texts and nested values move into the record,
// and only free-form values are rebuilt, element by element.
#include <cstddef>
#include <utility>

#include "qel/ai/content.hpp"
#include "qel/ai/message.hpp"
#include "qel/ai/read_context.hpp"
#include "qel/json/node.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::ai {

// Values built by code may nest deeper than a thread's stack could follow;
// a value nested deeper than this (the outermost counting as depth 1) is
// refused with "nesting deeper than 512 levels". It lies well above the
// depth of a read text wrapped in a few records.
inline constexpr std::size_t kMaxValueDepth = 512;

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

// An object by key (a "type" it carries must be "toolCall"), an array by
// position (six positions); anything else fails.
[[nodiscard]] Result<ToolCall> read_tool_call_value(json::Value value);

// An object by key ("role" required and checked), an array by position
// (fourteen positions); anything else fails.
[[nodiscard]] Result<AssistantMessage> read_assistant_message_value(json::Value value);

}  // namespace qel::ai
