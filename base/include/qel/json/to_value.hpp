#pragma once
// Values from pair trees: a repeated key keeps its later value at the place
// of its first occurrence. The tree is one the reader made, so it nests at
// most kMaxDepth deep.
#include "qel/json/fwd.hpp"
#include "qel/json/node.hpp"

namespace qel::json {

[[nodiscard]] Value to_value(const Node& node);
// Takes the tree's strings and keys over rather than copying them.
[[nodiscard]] Value to_value(Node&& node);

}  // namespace qel::json
