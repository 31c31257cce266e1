/*
 * Maps the type of a Value or the kind of a Node to a fixed word. The two overloads agree on the
 * types they share, so a message reads the same whichever form the data is in; the strings are
 * literals and need no freeing.
 */
#include "qel/json/type_name.hpp"

#include "qel/json/value.hpp"

namespace qel::json {

const char* type_name(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    // Signed and unsigned storage share one name, so 5 and -5 are both "integer".
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer";
    case Value::value_t::number_float:
      return "float";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::binary:
      return "binary";
    case Value::value_t::discarded:
      return "discarded";
  }
  return "null";
}

const char* type_name(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return "boolean";
    case Node::Kind::Unsigned:
    case Node::Kind::Signed:
      return "integer";
    case Node::Kind::Float:
      return "float";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "null";
}

}  // namespace qel::json
