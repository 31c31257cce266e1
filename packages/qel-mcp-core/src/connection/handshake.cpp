/*
 * Builds the messages that open an MCP session and call a tool, and judges what comes back. The
 * answer to initialize_request goes through check_initialize_result, which yields the negotiated
 * version and the server's identity or the reason to give up; initialized_notification follows a
 * handshake that passed. Results of tools_call_request are judged by check_tool_error, which
 * borrows flatten_tool_result for its failure text. Nothing here does I/O or keeps state between
 * calls.
 */
#include "qel/mcp/handshake.hpp"

#include <array>

#include "qel/json/member.hpp"
#include "qel/json/writer.hpp"

namespace qel::mcp {
namespace {

constexpr std::array<std::string_view, 3> kSupportedVersions = {"2024-11-05", "2025-03-26",
                                                                "2025-06-18"};
constexpr std::array<const char*, 3> kCapabilities = {"tools", "resources", "prompts"};

}  // namespace

Request initialize_request(uint64_t id, const ClientInfo& client) {
  Value params = Value::object();
  params["protocolVersion"] = std::string(kRequestedProtocolVersion);
  params["capabilities"] = Value::object();
  Value info = Value::object();
  info["name"] = client.name;
  info["version"] = client.version;
  params["clientInfo"] = std::move(info);
  return Request::make(id, "initialize", std::move(params));
}

Result<InitializeInfo> check_initialize_result(Response response) {
  auto result = into_result(std::move(response));
  if (!result) return std::move(result).take_error();
  const Value& value = *result;
  const std::string* version = json::string_member(value, "protocolVersion");
  if (version == nullptr) return fail("MCP initialize response has no protocolVersion");
  const std::string& named = *version;
  bool supported = false;
  // The match is exact, so a server that names a version outside the list fails the handshake even
  // if its messages would look the same.
  for (std::string_view known : kSupportedVersions) supported = supported || named == known;
  if (!supported) return fail("unsupported MCP protocol version " + quote_text(named));

  bool offered = false;
  // Presence of the key is enough: "tools": {} counts as offered, whatever the object holds.
  if (const Value* caps = json::object_member(value, "capabilities")) {
    for (const char* key : kCapabilities) offered = offered || caps->contains(key);
  }
  if (!offered) return fail("MCP server advertises no tools, resources or prompts capability");
  const Value* info = json::find_member(value, "serverInfo");
  if (info == nullptr) return fail("MCP initialize response has no serverInfo");
  // serverInfo itself is required, but a server that leaves out its name or version is still
  // accepted under "unknown".
  return InitializeInfo{named, json::string_member_or(*info, "name", "unknown"),
                        json::string_member_or(*info, "version", "unknown")};
}

Notification initialized_notification() {
  Notification notification;
  notification.method = "notifications/initialized";
  return notification;
}

Request tools_call_request(uint64_t id, const std::string& tool, Value arguments) {
  Value params = Value::object();
  params["name"] = tool;
  params["arguments"] = std::move(arguments);
  return Request::make(id, "tools/call", std::move(params));
}

Status check_tool_error(const Value& result) {
  if (json::bool_member(result, "isError").value_or(false)) {
    return fail("MCP tool execution failed: " + flatten_tool_result(result));
  }
  return ok_status();
}

std::string flatten_tool_result(const Value& result) {
  std::vector<std::string> parts;
  if (result.is_object()) {
    if (const Value* content = json::array_member(result, "content")) {
      for (const Value& item : *content) {
        const std::string* type = json::string_member(item, "type");
        if (type != nullptr && *type == "text") {
          if (const std::string* text = json::string_member(item, "text")) parts.push_back(*text);
        } else if (type != nullptr && *type == "image") {
          parts.emplace_back("[MCP image content omitted]");
        } else {
          // Items of another type, or with none, are kept as JSON so the reader still sees them; a
          // text item without a string "text" adds nothing.
          parts.push_back(json::write(item));
        }
      }
    }
    if (const Value* structured = json::find_member(result, "structuredContent")) {
      parts.push_back(json::write(*structured));
    }
  }
  // A result that yields no parts, such as {"content": []} or a non-object, is shown whole as JSON
  // instead of as empty text.
  if (parts.empty()) return json::write(result);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

}  // namespace qel::mcp
