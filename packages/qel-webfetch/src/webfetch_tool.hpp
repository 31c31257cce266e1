#pragma once
// The webfetch tool's definition texts.
#include <string_view>

namespace qel::webfetch {

std::string_view tool_name();
std::string_view tool_description();
std::string_view tool_schema();

}  // namespace qel::webfetch
