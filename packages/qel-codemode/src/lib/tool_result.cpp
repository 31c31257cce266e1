/*
 * Wraps the finished call's JSON in the host's envelope. A valid result reference is forwarded at
 * once; otherwise the native pieces are taken out of the value, and what remains becomes the
 * details. Content then comes from the native result, the native parts, the native content or the
 * details as text. The envelope is measured last and replaced by a short error when it is too
 * large.
 */
#include "tool_result.hpp"

#include "../wire/values.hpp"
#include "qel/json/member.hpp"

namespace qel::codemode {

namespace {

Value text_block(std::string text) {
  return {{"type", "text"}, {"text", std::move(text)}};
}

Value or_null(const Value& object, std::string_view key) {
  const Value* found = json::find_member(object, key);
  return found ? *found : Value(nullptr);
}

}  // namespace

std::string build_codemode_result(Value value) {
  const Value* status_value = json::find_member(value, "status");
  const bool has_status = status_value != nullptr;
  // Settled as plain booleans now, because status_value points into value and every take_key that
  // finds its key rebuilds value.
  const bool succeeded = status_value && status_value->is_string() &&
                         (*status_value == "completed" || *status_value == "terminated");
  const bool completed = status_value && status_value->is_string() && *status_value == "completed";
  const bool is_error_flag = json::bool_member(value, "isError").value_or(false);
  if (succeeded) {
    if (auto reference = take_key(value, "nativeResultReference")) {
      const std::string* id = json::string_member(*reference, "id");
      // A reference of another version or without an id is dropped: it has already left value, and
      // the ordinary envelope is built instead.
      if (json::unsigned_member(*reference, "version") == uint64_t{1} && id && !id->empty()) {
        Value envelope = {{"$qelToolResult", 1},
                          {"isError", is_error_flag},
                          {"resultReference", std::move(*reference)}};
        return json::write(envelope);
      }
    }
  }
  std::optional<Value> native_result = take_key(value, "nativeResult");
  std::optional<Value> native_parts = take_key(value, "nativeContentParts");
  std::optional<Value> native_content = take_key(value, "nativeContent");
  const Value& details = value;
  // A missing status alone is no failure, but a present one other than completed or terminated is,
  // even if it is not a string.
  const bool failed = is_error_flag || (has_status && !succeeded);
  const bool terminate = json::bool_member(details, "terminate").value_or(false);
  const std::string* error = json::string_member(details, "error");
  const Value error_block = text_block(
      "codemode error: " + clip_utf8(error ? std::string_view(*error) : "codemode failed", 512));
  Value content;
  // Without native content the details, including any error, become the text. Native content that
  // is not an array passes unchanged, as there is nowhere to append the error block.
  if (!native_content) {
    content = Value::array({text_block(json::write(details))});
  } else if (!native_content->is_array()) {
    content = std::move(*native_content);
  } else {
    content = std::move(*native_content);
    if (failed) content.push_back(error_block);
  }
  Value result;
  // Terminated counts as success above, yet it does not use the native result; that takes
  // completed.
  if (native_result && completed) {
    result = {{"content", or_null(*native_result, "content")},
              {"details", or_null(*native_result, "details")},
              {"terminate", terminate}};
  } else {
    // The details are copied, not moved: the overflow form below still reads logs, calls and
    // duration from them.
    result = {{"content", std::move(content)}, {"details", details}, {"terminate", terminate}};
  }
  Value envelope;
  // Parts take precedence over a native result, and the envelope then has no content of its own. A
  // failure is added as one more part at the end.
  if (native_parts && native_parts->is_array()) {
    Value parts = std::move(*native_parts);
    if (failed) parts.push_back({{"content", Value::array({error_block})}});
    envelope = {{"$qelToolResult", 1},
                {"isError", failed},
                {"result", {{"details", details}, {"terminate", terminate}}},
                {"contentParts", std::move(parts)}};
  } else {
    envelope = {{"$qelToolResult", 1}, {"isError", failed}, {"result", std::move(result)}};
  }
  std::string text = json::write(envelope);
  // The limit covers the whole encoding, where details can appear twice, as text and as structure:
  // 600 KiB of details already overflow.
  if (text.size() <= kMiB) return text;
  Value overflow = {
      {"status", "error"},
      {"result", nullptr},
      {"error", "encoded codemode output exceeds 1 MiB (including text/structured framing)"},
      {"logs", or_null(details, "logs")},
      {"calls", or_null(details, "calls")},
      {"durationMs", or_null(details, "durationMs")},
      {"terminate", terminate}};
  // The overflow form is also written twice, and quotes and backslashes double in the text copy:
  // 256 KiB can grow to about 768 KiB, which still fits. Beyond that, logs and calls are emptied.
  if (json::written_size(overflow) > 262144) {
    overflow["logs"] = Value::array();
    overflow["calls"] = Value::array();
  }
  Value fallback = {{"$qelToolResult", 1},
                    {"isError", true},
                    {"result",
                     {{"content", Value::array({text_block(json::write(overflow))})},
                      {"details", overflow},
                      {"terminate", terminate}}}};
  return json::write(fallback);
}

}  // namespace qel::codemode
