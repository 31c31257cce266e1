/*
 * Decides for each tool call whether it may run. Calls pass straight through while the gate is
 * off, when no call can be read from the event, or when the tool is not gated; the rest wait for
 * the dialog, and a dialog error blocks.
 */
#include "gate_handler.hpp"

#include "gate_dialog.hpp"
#include "gate_state.hpp"
#include "qel/sdk/events.hpp"
#include "qel/sdk/guard.hpp"

namespace qel::gate {
namespace {

bool is_gated_tool(std::string_view tool) {
  return tool == "bash" || tool == "edit" || tool == "write";
}

}  // namespace

uint32_t gate_tool_call(const qel::abi::HostEvent* event) {
  if (!gate_enabled().load()) return kRunCall;
  auto call = sdk::tool_call_event(event);
  if (!call) return kRunCall;
  const auto& [call_id, tool, args_json] = *call;
  if (!is_gated_tool(tool)) return kRunCall;

  auto parsed = json::parse(args_json);
  // Arguments that do not parse become null, so the user is still asked, with the fixed texts of
  // `describe_call`.
  const json::Value arguments = parsed ? std::move(parsed).value() : json::Value(nullptr);
  auto allowed = describe_gated_call(call_id, tool, arguments);
  if (!allowed) {
    gate_notice(allowed.error() + "; blocking " + tool + " by default");
    return kBlockCall;
  }
  if (*allowed) return kRunCall;
  gate_notice(tool + " blocked by user");
  return kBlockCall;
}

}  // namespace qel::gate

extern "C" uint32_t gate_handler_entry(const qel::abi::HostEvent* event, void* /*user*/) noexcept {
  return qel::sdk::guarded("gate_handler_entry", [&] { return qel::gate::gate_tool_call(event); });
}
