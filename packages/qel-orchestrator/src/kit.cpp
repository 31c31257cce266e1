#include "kit.hpp"

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/tool_result.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::orchestrator {

sdk::RuntimePair& host_callbacks() {
  // Never destroyed: worker threads may read it while the process exits.
  static auto* pair = new sdk::RuntimePair();
  return *pair;
}

const json::Value* find_key(const json::Value& arguments, std::string_view key) {
  return json::find_member(arguments, key);
}

std::optional<uint64_t> plain_unsigned(const json::Value* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<uint64_t>();
}

std::optional<std::string> trimmed_nonblank(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view trimmed = text::trim_unicode_whitespace(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::string> string_param(const json::Value& arguments, std::string_view key) {
  const json::Value* value = find_key(arguments, key);
  if (value == nullptr || !value->is_string()) {
    return fail("missing string parameter " + backticked(key));
  }
  return value->get<std::string>();
}

std::optional<std::string> invocation_session_id(const json::Value& arguments) {
  const json::Value* context = find_key(arguments, "__qel");
  if (context == nullptr) return std::nullopt;
  return trimmed_nonblank(find_key(*context, "sessionId"));
}

std::string text_result(std::string_view text) {
  return sdk::tool_result_json(text);
}

std::string text_result_with_details(std::string_view text, json::Value details) {
  return sdk::tool_result_json(text, std::optional<json::Value>(std::move(details)));
}

std::string backticked(std::string_view text) {
  return "`" + std::string(text) + "`";
}

std::string_view cut_at_char_boundary(std::string_view text, size_t limit) {
  return text.substr(0, text::utf8_prefix_length(text, limit));
}

}  // namespace qel::orchestrator
