#pragma once
// The permissions tool: lists and checks the rules, and grants and revokes
// rules in the project rule file. It reports policy only; nothing here runs
// or holds back the call it checks.
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::permissions {

std::string_view permissions_tool_name();
std::string_view permissions_tool_description();
// The arguments' JSON Schema as fifteen lines.
const std::string& permissions_tool_parameters();

// One call on its parsed arguments: the output JSON text, or the error
// text the poll reports.
Result<std::string> run_permissions_tool(const json::Value& arguments);

}  // namespace qel::permissions
