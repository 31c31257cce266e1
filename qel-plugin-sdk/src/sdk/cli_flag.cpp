// Host command-line flags read back through GetCliFlag. Any failure reads as
// "no value": a flag is an opt-in, never a reason to fail.
#include "qel/sdk/cli_flag.hpp"

#include "qel/json/member.hpp"
#include "qel/sdk/runtime_action.hpp"
#include "qel/text/ascii.hpp"

namespace qel::sdk {

std::optional<json::Value> read_cli_flag(const std::optional<RuntimeLink>& link,
                                         std::string_view name) {
  json::Value request = json::Value::object();
  request["name"] = std::string(name);
  auto reply = call_runtime_action(link, abi::RuntimeAction::GetCliFlag, request, RuntimeTexts{});
  const json::Value* value = reply ? json::find_member(*reply, "value") : nullptr;
  if (value == nullptr || value->is_null()) return std::nullopt;
  return *value;
}

bool flag_truthy(const std::optional<json::Value>& value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (!value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return false;
  return !qel::text::ascii_iequals(text, "false");
}

}  // namespace qel::sdk
