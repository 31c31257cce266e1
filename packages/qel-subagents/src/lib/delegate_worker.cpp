/*
 * Carries one call from its arguments to its outcome. Arguments, host link, runtime handle,
 * execution context and runtime key are checked in that order, and the first failure ends the call
 * with its own text before a child exists. Then drive_child_agent runs the child, while two
 * callbacks gather its pieces into one growing text that is reported as progress.
 */
#include "delegate_worker.hpp"

#include "child_agent.hpp"
#include "delegate_args.hpp"
#include "qel/json/member.hpp"
#include "qel/json/value.hpp"
#include "qel/sdk/tool_result.hpp"

namespace qel::subagents {
namespace {

// The call's session, else its working directory, must be the host's
// current one; a call that names neither cannot be placed.
bool context_matches(const json::Value& invocation, const json::Value& execution) {
  // A string sessionId decides alone, even when cwd would match. One of another type counts as
  // absent, so cwd decides.
  if (const std::string* session = json::string_member(invocation, "sessionId")) {
    const std::string* current = json::string_member(execution, "sessionId");
    return current != nullptr && *current == *session;
  }
  if (const std::string* cwd = json::string_member(invocation, "cwd")) {
    const std::string* current = json::string_member(execution, "cwd");
    return current != nullptr && *current == *cwd;
  }
  return false;
}

}  // namespace

sdk::ToolOutcome run_delegation(sdk::WorkerCall& call,
                                const std::optional<sdk::RuntimeLink>& host) {
  auto args = parse_delegate_args(call.arguments());
  if (!args) return sdk::ToolOutcome::failure(args.error());
  if (!host || host->runtime_action == nullptr)
    return sdk::ToolOutcome::failure("subagent host runtime is unavailable");

  const json::Value* found = json::find_member(call.arguments(), "__qel");
  const json::Value invocation = found != nullptr ? *found : json::Value();
  const json::Value* handle = json::find_member(invocation, "runtimeHandle");
  // A missing, negative or non-integer handle becomes 0, which ends in the runtimeHandle error
  // below.
  const uint64_t runtime_handle =
      handle != nullptr && handle->is_number_unsigned() ? handle->get<uint64_t>() : 0;
  auto runtime = sdk::invocation_runtime(host, runtime_handle, std::string());
  if (!runtime) {
    return sdk::ToolOutcome::failure(
        "ChildAgent requires a host-provided tool invocation runtimeHandle; upgrade the host");
  }

  auto execution =
      call_child_action(*runtime, abi::RuntimeAction::GetExecutionContext, json::Value::object());
  if (!execution) {
    return sdk::ToolOutcome::failure(
        "Cannot read execution context: " + execution.error() +
        "; upgrade to a host supporting GetExecutionContext/ChildAgent");
  }
  if (!context_matches(invocation, *execution)) {
    return sdk::ToolOutcome::failure(
        "subagent host context does not match the calling project/session; reload the extension "
        "in this session");
  }
  const std::string* runtime_key = json::string_member(invocation, "runtimeKey");
  // Only the type is checked, so an empty string passes.
  if (runtime_key == nullptr) {
    return sdk::ToolOutcome::failure(
        "ChildAgent requires a host-provided invocation runtimeKey; upgrade the host");
  }
  // Set only now because the context read goes out without a key, while the ChildAgent requests
  // that follow carry it.
  runtime->runtime_key = *runtime_key;

  std::string progress;
  size_t shown = 0;
  ChildStreams streams;
  streams.piece = [&](std::string_view piece) { progress.append(piece); };
  streams.pieces_done = [&] {
    // `shown` is the length last reported, so a reply with no pieces, or only empty ones, sends no
    // update.
    if (progress.size() == shown) return;
    shown = progress.size();
    call.report_progress(sdk::tool_result_json(progress));
  };
  auto report =
      drive_child_agent(*args, call.call_id(), *runtime, streams, [&] { return call.cancelled(); });
  if (!report) return sdk::ToolOutcome::failure(report.error());
  return sdk::ToolOutcome::success(sdk::tool_result_json(*report));
}

}  // namespace qel::subagents
