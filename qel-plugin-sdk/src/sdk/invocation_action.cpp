/*
 * Sends runtime actions for one tool invocation, with that invocation's runtime handle as the
 * context instead of the one kept at registration. invocation_runtime pairs the link with the key;
 * the two call forms add the key to requests that need it, then pass them to the general
 * runtime-action functions.
 */
#include "qel/sdk/invocation_action.hpp"

#include <stdexcept>

namespace qel::sdk {

namespace {

constexpr const char* kRuntimeKeyName = "__qelRuntimeKey";

json::Value keyed_request(const InvocationRuntime& runtime, abi::RuntimeAction action,
                          json::Value request) {
  if (carries_runtime_key(action)) put_runtime_key(request, runtime.runtime_key);
  return request;
}

}  // namespace

std::optional<InvocationRuntime> invocation_runtime(const std::optional<RuntimeLink>& kept,
                                                    uint64_t runtime_handle,
                                                    std::string runtime_key) {
  if (runtime_handle == 0) return std::nullopt;
  InvocationRuntime runtime;
  // With no kept link a runtime is still returned: its context is set and the rest of the link
  // keeps its defaults.
  if (kept) runtime.link = *kept;
  runtime.link.runtime_ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(runtime_handle));
  runtime.runtime_key = std::move(runtime_key);
  return runtime;
}

bool carries_runtime_key(abi::RuntimeAction action) {
  // An action missing from this list is sent without the key, and nothing reports it.
  return action == abi::RuntimeAction::ChildAgent || action == abi::RuntimeAction::ToolProgram;
}

void put_runtime_key(json::Value& request, std::string_view key) {
  if (request.is_null()) request = json::Value::object();
  // Thrown before anything is sent. Requests for actions without a key do not come through here,
  // so their shape is not checked.
  if (!request.is_object()) throw std::invalid_argument("a runtime request must be an object");
  // Whatever the caller's request held under this name gives way to the runtime's own key.
  request.erase(kRuntimeKeyName);
  request[kRuntimeKeyName] = std::string(key);
}

Result<RawReply> exchange_invocation_action(const InvocationRuntime& runtime,
                                            abi::RuntimeAction action, json::Value request,
                                            std::string_view unavailable) {
  return exchange_runtime_action(runtime.link, action,
                                 keyed_request(runtime, action, std::move(request)), unavailable);
}

Result<json::Value> call_invocation_action(const InvocationRuntime& runtime,
                                           abi::RuntimeAction action, json::Value request,
                                           const JsonReplyTexts& texts) {
  return call_json_runtime_action(runtime.link, action,
                                  keyed_request(runtime, action, std::move(request)), texts);
}

}  // namespace qel::sdk
