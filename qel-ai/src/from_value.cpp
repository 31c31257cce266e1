#include "qel/ai/from_value.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readers.hpp"

namespace qel::ai {
namespace {

using Members = json::Value::object_t::Container;

// Fills `node` from a value with no value inside it, or makes it the empty
// container of the value's kind, room for every element reserved. True for a
// container, whose elements are still to come.
bool start(json::Value& value, Node& node) {
  switch (value.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
    case json::Value::value_t::binary:
      node.kind = Node::Kind::Null;
      return false;
    case json::Value::value_t::boolean:
      node.kind = Node::Kind::Bool;
      node.boolean = value.get<bool>();
      return false;
    case json::Value::value_t::number_unsigned:
      node.kind = Node::Kind::Unsigned;
      node.unsigned_value = value.get<uint64_t>();
      return false;
    case json::Value::value_t::number_integer: {
      // A builder may store a non-negative count as signed; the number
      // classes go by value, not by how it was stored.
      const int64_t number = value.get<int64_t>();
      if (number >= 0) {
        node.kind = Node::Kind::Unsigned;
        node.unsigned_value = static_cast<uint64_t>(number);
      } else {
        node.kind = Node::Kind::Signed;
        node.signed_value = number;
      }
      return false;
    }
    case json::Value::value_t::number_float:
      node.kind = Node::Kind::Float;
      node.float_value = value.get<double>();
      return false;
    case json::Value::value_t::string:
      node.kind = Node::Kind::String;
      node.string = std::move(value.get_ref<std::string&>());
      return false;
    case json::Value::value_t::array:
      node.kind = Node::Kind::Array;
      node.items.reserve(value.size());
      return true;
    case json::Value::value_t::object:
      node.kind = Node::Kind::Object;
      node.members.reserve(value.size());
      return true;
  }
  return false;
}

// A container being converted and the index of its next element.
struct Open {
  json::Value* value;
  Node* node;
  std::size_t next = 0;
};

}  // namespace

// Converted with its own stack, so that the depth is checked before any
// recursion could follow it.
Result<Node> node_from_value(json::Value&& value) {
  Node root;
  std::vector<Open> open;
  if (start(value, root)) open.push_back(Open{&value, &root});
  while (!open.empty()) {
    Open& top = open.back();
    json::Value* element = nullptr;
    Node* target = nullptr;
    if (top.value->is_array()) {
      auto& items = top.value->get_ref<json::Value::array_t&>();
      if (top.next < items.size()) {
        element = &items[top.next++];
        // Room was reserved, so open nodes never move.
        target = &top.node->items.emplace_back();
      }
    } else {
      auto& members = static_cast<Members&>(top.value->get_ref<json::Value::object_t&>());
      if (top.next < members.size()) {
        auto& [key, member] = members[top.next++];
        element = &member;
        target = &top.node->members.emplace_back(key, Node{}).second;
      }
    }
    if (element == nullptr) {
      open.pop_back();
      continue;
    }
    if (!start(*element, *target)) continue;
    if (open.size() >= kMaxValueDepth) {
      return fail("nesting deeper than " + std::to_string(kMaxValueDepth) + " levels");
    }
    open.push_back(Open{element, target});
  }
  return root;
}

Result<Content> read_content_block_value(json::Value value) {
  return read_from_value(std::move(value), read_content_block);
}

Result<Usage> read_usage_value(json::Value value) {
  return read_from_value(std::move(value), read_usage);
}

Result<ThinkingBudgets> read_thinking_budgets_value(json::Value value) {
  return read_from_value(std::move(value), read_thinking_budgets);
}

Result<ToolCall> read_tool_call_value(json::Value value) {
  return read_from_value(std::move(value), read_tool_call);
}

Result<AssistantMessage> read_assistant_message_value(json::Value value) {
  return read_from_value(std::move(value), read_assistant_message);
}

}  // namespace qel::ai
