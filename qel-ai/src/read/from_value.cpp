/*
 * Turns a JSON value into the node tree that the readers work on, going down recursively through
 * arrays and objects and keeping their order of iteration. Strings are moved out on the way, so
 * the caller must not count on the contents of the value afterwards.
 */
#include <utility>

#include "qel/ai/read.hpp"

namespace qel::ai {

Node node_from_value(json::Value&& value) {
  Node node;
  switch (value.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      node.kind = Node::Kind::Null;
      break;
    case json::Value::value_t::boolean:
      node.kind = Node::Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case json::Value::value_t::number_unsigned:
      node.kind = Node::Kind::Unsigned;
      node.unsigned_value = value.get<uint64_t>();
      break;
    case json::Value::value_t::number_integer: {
      // A builder may store a non-negative count as signed; the number
      // classes go by value, not by how it was stored.
      const int64_t number = value.get<int64_t>();
      // Zero and above become Unsigned, so a Signed node made here is always negative: a stored 5
      // and an unsigned 5 give the same node.
      if (number >= 0) {
        node.kind = Node::Kind::Unsigned;
        node.unsigned_value = static_cast<uint64_t>(number);
      } else {
        node.kind = Node::Kind::Signed;
        node.signed_value = number;
      }
      break;
    }
    case json::Value::value_t::number_float:
      node.kind = Node::Kind::Float;
      node.float_value = value.get<double>();
      break;
    case json::Value::value_t::string:
      node.kind = Node::Kind::String;
      node.string = std::move(value.get_ref<std::string&>());
      break;
    case json::Value::value_t::array:
      node.kind = Node::Kind::Array;
      node.items.reserve(value.size());
      for (auto& item : value) node.items.push_back(node_from_value(std::move(item)));
      break;
    case json::Value::value_t::object:
      node.kind = Node::Kind::Object;
      node.members.reserve(value.size());
      for (auto& [key, item] : value.items()) {
        // The item is moved but the key is copied, since the object keeps its own keys.
        node.members.emplace_back(key, node_from_value(std::move(item)));
      }
      break;
    // Binary data has no node kind of its own and is read as null.
    case json::Value::value_t::binary:
      node.kind = Node::Kind::Null;
      break;
  }
  return node;
}

}  // namespace qel::ai
