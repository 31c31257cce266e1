#pragma once
// The websearch tool's definition texts.
#include <string_view>

namespace qel::websearch {

std::string_view tool_name();
std::string_view tool_description();
std::string_view tool_schema();

}  // namespace qel::websearch
