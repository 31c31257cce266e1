#pragma once
// The eight code-graph tools as the model sees them: names, descriptions and
// argument schemas, in registration order.
#include <string>
#include <string_view>
#include <vector>

#include "qel/json/value.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::codegraph {

struct CodegraphToolSpec {
  std::string description;
  std::string schema;
  std::string_view name;
  abi::QelToolStartFn start;
};

// The schema text of one tool: `properties` (consumed) with projectPath
// appended last, additionalProperties true, and "required" only when
// `required` is not empty. Compact JSON.
std::string codegraph_schema(json::Value properties, const std::vector<std::string>& required);

// The eight definitions, in registration order.
std::vector<CodegraphToolSpec> codegraph_tool_defs();

}  // namespace qel::codegraph
