/*
 * Opens a call's link to the host's tool service and sends single blocking requests over it. A
 * bridge is opened once the kept host entry, the runtime handle and the runtime key are all there;
 * tool_program_call then checks each reply in a fixed order: size, JSON, redaction, status.
 * Redaction comes before the status is looked at, so successful replies and error texts both pass
 * through it.
 */
#include "bridge.hpp"

#include "qel/json/member.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/invocation_context.hpp"
#include "wire/values.hpp"

namespace qel::codemode {

Result<std::shared_ptr<const ToolProgramBridge>> open_tool_program_bridge(
    const std::optional<sdk::RuntimeLink>& kept, const json::Value& arguments) {
  if (!kept || kept->runtime_action == nullptr) {
    return fail("ToolProgram host bridge unavailable; upgrade to an action-30 host (no fallback)");
  }
  const sdk::InvocationContext context = sdk::invocation_context(arguments);
  if (!context.runtime_handle) {
    return fail(
        "ToolProgram requires a host-provided invocation runtimeHandle; upgrade the host (no "
        "fallback)");
  }
  if (!context.runtime_key) {
    return fail(
        "ToolProgram requires a host-provided invocation runtimeKey; upgrade the host (no "
        "fallback)");
  }
  auto runtime = sdk::invocation_runtime(kept, *context.runtime_handle, *context.runtime_key);
  if (!runtime) {
    return fail(
        "ToolProgram requires a host-provided invocation runtimeHandle; upgrade the host (no "
        "fallback)");
  }
  return std::make_shared<const ToolProgramBridge>(ToolProgramBridge{std::move(*runtime)});
}

void redact_runtime_key(json::Value& value, const std::string& key) {
  if (value.is_string()) {
    value = replace_all(value.get<std::string>(), key, "[redacted]");
  } else if (value.is_array()) {
    for (auto& element : value) redact_runtime_key(element, key);
  } else if (value.is_object()) {
    // Entries go by key first, so the loop below walks only the values that stay and cleans the
    // strings inside them.
    strip_keys_containing(value, key);
    for (auto& element : value) redact_runtime_key(element, key);
  }
}

Result<json::Value> tool_program_call(const ToolProgramBridge& bridge, json::Value request) {
  std::optional<std::string> request_id;
  // Copied now, because the request is moved into the exchange below and the id is needed again
  // for the error text.
  if (const std::string* id = json::string_member(request, "requestId")) request_id = *id;
  auto raw = sdk::exchange_invocation_action(
      bridge.runtime, abi::RuntimeAction::ToolProgram, std::move(request),
      "ToolProgram host bridge unavailable; upgrade to an action-30 host (no fallback)");
  if (!raw) return std::move(raw).take_error();
  // Checked before parsing, so an oversized reply is never built as a JSON value; exactly 1 MiB
  // still passes.
  if (raw->text.size() > kMiB) return fail("ToolProgram response exceeds 1 MiB");
  auto parsed = json::parse(raw->text);
  if (!parsed) {
    // The raw text is left out of this error, since nothing has been redacted from it yet.
    return fail("invalid ToolProgram response (status " +
                std::to_string(static_cast<int32_t>(raw->status)) +
                "); host action 30 / protocol v1 required");
  }
  json::Value reply = std::move(*parsed);
  const std::string& key = bridge.runtime.runtime_key;
  // Every object key contains the empty string, so an empty key must not reach the redaction.
  if (!key.empty()) redact_runtime_key(reply, key);
  // Runs whatever the status is, so an error text inside a status 0 reply has the request id
  // replaced too.
  if (json::Value* error = json::find_member(reply, "error");
      error && error->is_string() && request_id && !request_id->empty()) {
    *error = replace_all(error->get<std::string>(), *request_id, "[request]");
  }
  if (raw->status == 0) return reply;
  std::string text = json::string_member_or(reply, "error",
                                            "unsupported host or expired invocation; upgrade host");
  // Cut only after the redaction: a cut through the middle of a key would leave a piece that the
  // replacement no longer matches. The limit covers the prefix as well.
  return fail(clip_utf8("ToolProgram action 30 failed: " + text, kHostTextLimit));
}

}  // namespace qel::codemode
