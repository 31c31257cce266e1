/*
 * Checks a tool call's arguments, settles which provider and model the child should use, and
 * blocks in run_child until the child ends. The choice is made in two steps:
 * lookup_execution_context asks the host for the session's pair, then resolve_child_selection sets
 * it against the explicit arguments. Bad input and a failed run both come back as a failed outcome
 * carrying the error text.
 */
#include "subagent.hpp"

#include <algorithm>

#include "graph.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/runtime_action.hpp"
#include "qel/sdk/tool_result.hpp"
#include "qel/text/white_space.hpp"
#include "spawn.hpp"

namespace qel::orchestrator {
namespace {

constexpr uint64_t kDefaultTurns = 8;
constexpr uint64_t kMaxTurns = 32;
constexpr uint64_t kDefaultTimeoutSeconds = 300;
constexpr uint64_t kMinTimeoutSeconds = 10;
constexpr uint64_t kMaxTimeoutSeconds = 1800;

uint64_t turns_argument(const json::Value& arguments) {
  auto given = json::unsigned_member(arguments, "maxTurns");
  if (!given) return kDefaultTurns;
  // A number out of range is pulled to the nearest bound rather than refused: 0 becomes 1 and 100
  // becomes 32.
  return std::clamp<uint64_t>(*given, 1, kMaxTurns);
}

uint64_t timeout_argument(const json::Value& arguments) {
  auto given = json::unsigned_member(arguments, "timeoutSeconds");
  if (!given) return kDefaultTimeoutSeconds;
  return std::clamp(*given, kMinTimeoutSeconds, kMaxTimeoutSeconds);
}

std::string role_argument(const json::Value& arguments) {
  return json::string_member_or(arguments, "role", "worker");
}

}  // namespace

ChildSelection lookup_execution_context(const json::Value& arguments) {
  const json::Value* context = json::find_member(arguments, "__qel");
  auto handle =
      context == nullptr ? std::nullopt : json::unsigned_member(*context, "runtimeHandle");
  // Zero counts as no handle, so it is never turned into a pointer for the host.
  if (!handle || *handle == 0) return {};
  auto link = host_callbacks().link(reinterpret_cast<void*>(static_cast<uintptr_t>(*handle)));
  if (!link) return {};
  auto reply = sdk::exchange_runtime_action(link, abi::RuntimeAction::GetExecutionContext,
                                            json::Value::object(), "");
  if (!reply || reply->status != 0) return {};
  auto parsed = json::parse(reply->text);
  if (!parsed) return {};
  const json::Value* model = json::object_member(*parsed, "model");
  if (model == nullptr) return {};
  // The two members are read independently, so a reply with only one usable member gives a
  // half-filled selection.
  return ChildSelection{trimmed_nonblank(json::find_member(*model, "provider")),
                        trimmed_nonblank(json::find_member(*model, "id"))};
}

ChildSelection resolve_child_selection(const ChildSelection& context,
                                       const std::optional<std::string>& provider,
                                       const std::optional<std::string>& model) {
  // The pair is never mixed with the context: with context cp/cm and provider np alone, the child
  // gets np and no model, not np with cm.
  if (provider) return ChildSelection{provider, model};
  if (model) return ChildSelection{std::nullopt, model};
  return context;
}

sdk::ToolOutcome run_subagent_tool(const json::Value& arguments, const sdk::CancelFlag& cancel,
                                   const ProgressSink& progress) {
  if (cancel->load()) return sdk::ToolOutcome::failure("cancelled");
  auto task = string_param(arguments, "task");
  if (!task) return sdk::ToolOutcome::failure(task.error());
  if (text::is_blank(*task)) return sdk::ToolOutcome::failure("task must not be empty");
  // The limit counts bytes of the untrimmed string, and that same string goes to the child.
  if (task->size() > kMaxTaskBytes) {
    return sdk::ToolOutcome::failure("task must be at most " + std::to_string(kMaxTaskBytes) +
                                     " bytes");
  }
  const std::string role = role_argument(arguments);
  const uint64_t max_turns = turns_argument(arguments);
  const uint64_t timeout_seconds = timeout_argument(arguments);
  const ChildSelection context = lookup_execution_context(arguments);
  const ChildSelection selection =
      resolve_child_selection(context, trimmed_nonblank(json::find_member(arguments, "provider")),
                              trimmed_nonblank(json::find_member(arguments, "model")));

  // The role appears only here and in the result header; ChildRunRequest has no member for it.
  progress(sdk::tool_result_json("[subagent] running (role=" + role + ")\xE2\x80\xA6"));
  auto output = run_child(ChildRunRequest{*task, max_turns, timeout_seconds, selection.provider,
                                          selection.model, cancel.get()});
  if (!output) return sdk::ToolOutcome::failure(output.error());
  // The header shows the limits after clamping, so a caller that asked for 100 turns reads
  // turns<=32.
  return sdk::ToolOutcome::success(sdk::tool_result_json(
      "[subagent role=" + role + " turns<=" + std::to_string(max_turns) + " timeout=" +
      std::to_string(timeout_seconds) + "s provider=" + selection.provider.value_or("-") +
      " model=" + selection.model.value_or("-") + "]\n" + *output));
}

}  // namespace qel::orchestrator
