#pragma once
// Runtime actions made on behalf of one tool invocation: GetExecutionContext
// (23), ChildAgent (24) and ToolProgram (30). The host ties them to the
// call through its context, so each is sent with the call's runtimeHandle
// as ctx (never the table's runtime_ctx), and never without one; ChildAgent
// and ToolProgram requests end with "__qelRuntimeKey", the call's
// runtimeKey.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/result.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/json_runtime_action.hpp"
#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/runtime_action.hpp"

namespace qel::sdk {

// The host runtime as one invocation sees it.
struct InvocationRuntime {
  // The kept runtime_action and free_buffer (either may be null) with the
  // call's runtimeHandle as runtime_ctx.
  RuntimeLink link;
  // Sent as "__qelRuntimeKey"; may be empty where a plug-in accepts that.
  std::string runtime_key;
};

// Builds it from the plug-in's kept entries (their own ctx is ignored; none
// kept gives null functions, which the calls below report as unavailable)
// and the call's runtimeHandle and runtimeKey. None when `runtime_handle` is
// 0: the caller then fails the call with its own text and sends nothing.
std::optional<InvocationRuntime> invocation_runtime(const std::optional<RuntimeLink>& kept,
                                                    uint64_t runtime_handle,
                                                    std::string runtime_key);

// True for the actions whose requests carry "__qelRuntimeKey" (ChildAgent,
// ToolProgram).
bool carries_runtime_key(abi::RuntimeAction action);

// Sets "__qelRuntimeKey" to `key` as the last key of `request`, replacing a
// value it had. `request` must be an object (null becomes one); any other
// value is a programming fault (std::invalid_argument).
void put_runtime_key(json::Value& request, std::string_view key);

// One action for the invocation: adds the key where the action carries it,
// then exchanges as exchange_runtime_action does (status and lossy reply,
// the reply released once on every path). Fails with `unavailable`, sending
// nothing, when no runtime_action was kept.
Result<RawReply> exchange_invocation_action(const InvocationRuntime& runtime,
                                            abi::RuntimeAction action, json::Value request,
                                            std::string_view unavailable);

// The same through call_json_runtime_action, for actions whose failure
// reply is JSON (a string "error" in it is the error).
Result<json::Value> call_invocation_action(const InvocationRuntime& runtime,
                                           abi::RuntimeAction action, json::Value request,
                                           const JsonReplyTexts& texts);

}  // namespace qel::sdk
