#pragma once
// The initialize handshake and the tools/call request and result checks.
#include <string>

#include "qel/mcp/records.hpp"

namespace qel::mcp {

inline constexpr std::string_view kRequestedProtocolVersion = "2025-06-18";

struct ClientInfo {
  std::string name;
  std::string version;
};

struct InitializeInfo {
  std::string protocol_version;
  std::string server_name;
  std::string server_version;
};

Request initialize_request(uint64_t id, const ClientInfo& client);
Result<InitializeInfo> check_initialize_result(Response response);
Notification initialized_notification();
Request tools_call_request(uint64_t id, const std::string& tool, Value arguments);

// "MCP tool execution failed: " + the rendering, for a result whose
// "isError" is true.
Status check_tool_error(const Value& result);
std::string flatten_tool_result(const Value& result);

}  // namespace qel::mcp
