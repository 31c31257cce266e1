/*
 * Turns a parsed Node tree into a Value tree, either copying it or moving its strings out. Both
 * to_value overloads enter convert, which builds scalars itself and hands containers to array_of
 * or object_of; these call convert again for each child, so calls nest as deep as the data.
 * Whether NodeRef is an lvalue reference carries the copy-or-move choice down every level.
 */
#include "qel/json/to_value.hpp"

#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "qel/json/value.hpp"

namespace qel::json {
namespace {

template <class NodeRef>
Value convert(NodeRef&& node);

// ordered_map finds keys by a linear search, which makes large objects
// quadratic: members go straight into its vector and repeats are found by hash.
template <class NodeRef>
Value object_of(NodeRef&& node) {
  // NodeRef deduces to a reference type for an lvalue and to a plain type for an rvalue, so this
  // is true only when the node may be emptied.
  constexpr bool kMove = !std::is_lvalue_reference_v<NodeRef>;
  Value out = Value::object();
  auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
  // No reallocation, so the index may point at the keys held in `members`.
  members.reserve(node.members.size());
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(node.members.size());
  for (auto& [key, child] : node.members) {
    const auto found = index.find(key);
    Value value;
    if constexpr (kMove) {
      value = convert(std::move(child));
    } else {
      value = convert(child);
    }
    // A repeated key keeps its first position but takes the last value: {"a":1,"b":2,"a":3}
    // becomes {"a":3,"b":2}.
    if (found != index.end()) {
      members[found->second].second = std::move(value);
      continue;
    }
    if constexpr (kMove) {
      members.emplace_back(std::move(key), std::move(value));
    } else {
      members.emplace_back(key, std::move(value));
    }
    // The view must be of the stored key, since the node's own key may have just been moved from.
    index.emplace(members.back().first, members.size() - 1);
  }
  return out;
}

template <class NodeRef>
Value array_of(NodeRef&& node) {
  Value out = Value::array();
  auto& items = out.get_ref<Value::array_t&>();
  items.reserve(node.items.size());
  for (auto& item : node.items) {
    if constexpr (std::is_lvalue_reference_v<NodeRef>) {
      items.push_back(convert(item));
    } else {
      items.push_back(convert(std::move(item)));
    }
  }
  return out;
}

template <class NodeRef>
Value convert(NodeRef&& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return Value();
    case Node::Kind::Bool:
      return Value(node.boolean);
    case Node::Kind::Unsigned:
      return Value(node.unsigned_value);
    case Node::Kind::Signed:
      return Value(node.signed_value);
    case Node::Kind::Float:
      return Value(node.float_value);
    case Node::Kind::String:
      if constexpr (std::is_lvalue_reference_v<NodeRef>) {
        return Value(node.string);
      } else {
        return Value(std::move(node.string));
      }
    case Node::Kind::Array:
      return array_of(std::forward<NodeRef>(node));
    case Node::Kind::Object:
      return object_of(std::forward<NodeRef>(node));
  }
  return Value();
}

}  // namespace

Value to_value(const Node& node) {
  return convert(node);
}
Value to_value(Node&& node) {
  return convert(std::move(node));
}

}  // namespace qel::json
