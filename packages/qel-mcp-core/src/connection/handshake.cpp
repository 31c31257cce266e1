#include "qel/mcp/handshake.hpp"

#include <array>

#include "qel/json/writer.hpp"

namespace qel::mcp {
namespace {

constexpr std::array<std::string_view, 3> kSupportedVersions = {"2024-11-05", "2025-03-26",
                                                                "2025-06-18"};
constexpr std::array<const char*, 3> kCapabilities = {"tools", "resources", "prompts"};

std::string text_or_unknown(const Value& info, const char* key) {
  if (info.is_object()) {
    auto found = info.find(key);
    if (found != info.end() && found->is_string()) return found->get<std::string>();
  }
  return "unknown";
}

bool is_string_equal(const Value& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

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
  const Value* version = nullptr;
  if (value.is_object()) {
    auto found = value.find("protocolVersion");
    if (found != value.end() && found->is_string()) version = &*found;
  }
  if (version == nullptr) return fail("MCP initialize response has no protocolVersion");
  const std::string& named = version->get_ref<const std::string&>();
  bool supported = false;
  for (std::string_view known : kSupportedVersions) supported = supported || named == known;
  if (!supported) return fail("unsupported MCP protocol version " + quote_text(named));

  bool offered = false;
  if (auto caps = value.find("capabilities"); caps != value.end() && caps->is_object()) {
    for (const char* key : kCapabilities) offered = offered || caps->contains(key);
  }
  if (!offered) return fail("MCP server advertises no tools, resources or prompts capability");
  auto info = value.find("serverInfo");
  if (info == value.end()) return fail("MCP initialize response has no serverInfo");
  return InitializeInfo{named, text_or_unknown(*info, "name"), text_or_unknown(*info, "version")};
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
  if (result.is_object()) {
    auto flag = result.find("isError");
    if (flag != result.end() && flag->is_boolean() && flag->get<bool>()) {
      return fail("MCP tool execution failed: " + flatten_tool_result(result));
    }
  }
  return ok_status();
}

std::string flatten_tool_result(const Value& result) {
  std::vector<std::string> parts;
  if (result.is_object()) {
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
      for (const Value& item : *content) {
        const Value* type = nullptr;
        if (item.is_object()) {
          auto found = item.find("type");
          if (found != item.end()) type = &*found;
        }
        if (type != nullptr && is_string_equal(*type, "text")) {
          auto text = item.find("text");
          if (text != item.end() && text->is_string()) parts.push_back(text->get<std::string>());
        } else if (type != nullptr && is_string_equal(*type, "image")) {
          parts.emplace_back("[MCP image content omitted]");
        } else {
          parts.push_back(json::write(item));
        }
      }
    }
    if (auto structured = result.find("structuredContent"); structured != result.end()) {
      parts.push_back(json::write(*structured));
    }
  }
  if (parts.empty()) return json::write(result);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

}  // namespace qel::mcp
