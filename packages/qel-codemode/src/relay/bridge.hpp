#pragma once
// The host's ToolProgram service (runtime action 30, protocol version 1) as
// one call of code mode reaches it: every request carries the call's
// runtimeKey and goes out with its runtimeHandle as context.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/json/json.hpp"
#include "qel/result.hpp"
#include "qel/sdk/invocation_action.hpp"
#include "qel/sdk/kept_table.hpp"
#include "wire/host_request.hpp"

namespace qel::codemode {

struct ToolProgramBridge {
  sdk::InvocationRuntime runtime;
};

// Builds the bridge from the kept host entries and the arguments' __qel
// object, or fails with the text of the first missing piece.
Result<std::shared_ptr<const ToolProgramBridge>> open_tool_program_bridge(
    const std::optional<sdk::RuntimeLink>& kept, const json::Value& arguments);

// One blocking request: the reply object with the runtime key redacted from
// it, or an error text (host texts cut to 4096 bytes, never holding the key).
Result<json::Value> tool_program_call(const ToolProgramBridge& bridge, json::Value request);

// Replaces the key in every string and drops every object entry whose key
// contains it, through the whole value.
void redact_runtime_key(json::Value& value, const std::string& key);

}  // namespace qel::codemode
