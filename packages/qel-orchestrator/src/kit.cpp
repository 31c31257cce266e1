/*
 * Reads values out of tool-call arguments and shapes the text of results and errors. The readers
 * differ in how they report absence: the required-parameter reader returns an error naming the
 * key, while the trimming and session readers return none and leave the wording to the caller. The
 * only shared state is the callback pair, created on first use.
 */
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

std::optional<std::string> trimmed_nonblank(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The view points into the JSON value's own string; the copy is made only once the text is known
  // not to be blank.
  std::string_view trimmed = text::trim_unicode_whitespace(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::string> string_param(const json::Value& arguments, std::string_view key) {
  const std::string* value = json::string_member(arguments, key);
  if (value == nullptr) return fail("missing string parameter " + backticked(key));
  // Only absence fails here; an empty string is passed on as a value.
  return *value;
}

std::optional<std::string> invocation_session_id(const json::Value& arguments) {
  const json::Value* context = json::find_member(arguments, "__qel");
  if (context == nullptr) return std::nullopt;
  return trimmed_nonblank(json::find_member(*context, "sessionId"));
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
