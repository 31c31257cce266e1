/*
 * Writes a tool result as JSON, with the text as the single block of its content array.
 */
#include "qel/sdk/tool_result.hpp"

namespace qel::sdk {

std::string tool_result_json(std::string_view text, const std::optional<json::Value>& details) {
  json::Value block = json::Value::object();
  block["type"] = "text";
  block["text"] = std::string(text);
  json::Value result = json::Value::object();
  result["content"] = json::Value::array({std::move(block)});
  // Without details the key is left out, not written as null.
  if (details) result["details"] = *details;
  return json::write(result);
}

}  // namespace qel::sdk
