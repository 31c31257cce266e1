// The deliverable's one export. The gate registers no tool and no command:
// it announces its two flags, decides once whether it is on and, when it
// is, subscribes to the event the host raises before every tool call.
#include "gate_flags.hpp"
#include "gate_handler.hpp"
#include "gate_state.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/registration.hpp"

namespace {

uint32_t register_permission_gate(const qel::abi::ToolHostTable* table) {
  if (uint32_t refused = qel::sdk::check_tool_table(table); refused != 0) return refused;
  qel::gate::gate_host().keep(table);

  qel::sdk::register_flag(table, "bypass",
                          "Skip permission-gate approvals for this process and ACP sessions");
  qel::sdk::register_flag(table, "permission-gate",
                          "Confirm dangerous bash/write/edit tool calls via the host UI dialog");

  // All three are read, in this order, whatever the first ones say.
  const bool bypass = qel::gate::cli_flag_on("bypass");
  const bool gate_flag = qel::gate::cli_flag_on("permission-gate");
  const bool gate_env = qel::gate::read_env_flag("QEL_PERMISSION_GATE");
  if (!(gate_flag || gate_env) || bypass) return qel::abi::kRegisterOk;

  qel::gate::gate_enabled().store(true);
  if (table->subscribe == nullptr) {
    qel::gate::gate_notice("host offers no event subscription; gate inactive");
    return qel::abi::kRegisterOk;
  }
  return *qel::sdk::subscribe(table, qel::abi::EventKind::ToolCall, gate_handler_entry, nullptr);
}

}  // namespace

QEL_PLUGIN_ENTRY(register_permission_gate)
