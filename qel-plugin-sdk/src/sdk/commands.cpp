// Command inputs and replies. Inputs are read as the host's raw bytes: an
// ill-formed one is unreadable JSON, not repaired text.
#include "qel/sdk/commands.hpp"

#include "qel/json/member.hpp"

namespace qel::sdk {

json::Value json_object_or_empty(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return json::Value::object();
  return std::move(parsed).value();
}

std::optional<std::string> command_args(const abi::HostStr* input) {
  if (input->ptr == nullptr || input->len == 0) return std::nullopt;
  const json::Value object = json_object_or_empty(std::string_view(input->ptr, input->len));
  const std::string* args = json::string_member(object, "args");
  if (args == nullptr) return std::nullopt;
  return *args;
}

std::string command_reply_json(std::string_view text, const json::Value& extra) {
  json::Value reply = json::Value::object();
  reply["kind"] = "message";
  reply["text"] = std::string(text);
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) reply[key] = value;
  }
  return json::write(reply);
}

}  // namespace qel::sdk
