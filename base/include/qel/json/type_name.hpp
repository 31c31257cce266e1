#pragma once
// Name of a value's JSON type as error texts use it: "null", "boolean",
// "integer", "float", "string", "array", "object".
#include "qel/json/fwd.hpp"
#include "qel/json/node.hpp"

namespace qel::json {

[[nodiscard]] const char* type_name(const Value& value);
[[nodiscard]] const char* type_name(Node::Kind kind);

}  // namespace qel::json
