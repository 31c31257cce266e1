#pragma once
// The texts the model sees for the edit tool.
#include <string_view>

namespace qel::edit {

std::string_view edit_tool_name();
std::string_view edit_tool_description();
// JSON Schema text, two-space indented, members in a fixed order.
std::string_view edit_tool_parameters();

}  // namespace qel::edit
