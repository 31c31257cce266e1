#pragma once
// The names, descriptions and argument schemas the four tools are announced
// with. The schema texts use CR LF line ends.
#include <array>
#include <string>
#include <string_view>

namespace qel::mcp::adapter {

struct ToolText {
  std::string_view name;
  std::string_view description;
  std::string schema;
};

// mcp_request, mcp_call, mcp_list, mcp_resource, in registration order.
const std::array<ToolText, 4>& tool_texts();

}  // namespace qel::mcp::adapter
