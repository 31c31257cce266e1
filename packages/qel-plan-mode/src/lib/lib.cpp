// The deliverable's one export: subscribes the restore handler, keeps the
// host table and registers the two tools and the `plan` command.
#include "plan_command.hpp"
#include "plan_state.hpp"
#include "plan_tools.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/registration.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"

namespace {

using namespace qel;

constexpr sdk::SimpleTool kPlanTool{
    "plan_tool_poll", [] { return sdk::PollTexts::for_subject("plan"); }, plan::run_plan_tool};

// A fault while the table is kept or a definition is built answers
// abi::kRegisterFaultCaught; the host calls around them are not inside that
// guard.
uint32_t register_plan_tool(const abi::ToolHostTable* table, std::string_view name,
                            std::string_view description, std::string (*parameters)()) {
  abi::ToolDef definition{};
  bool built = false;
  if (uint32_t fault = sdk::contained(abi::kRegisterFaultCaught,
                                      [&]() -> uint32_t {
                                        definition =
                                            sdk::make_tool_def(name, description, parameters());
                                        built = true;
                                        return 0;
                                      });
      !built) {
    return fault;
  }
  return table->register_tool(&definition, sdk::start_tool_call, sdk::simple_tool_poll<kPlanTool>,
                              sdk::cancel_tool_call, sdk::release_tool_call, sdk::free_result);
}

uint32_t register_plan_mode(const abi::ToolHostTable* table) {
  if (uint32_t refused = sdk::check_tool_table(table); refused != 0) return refused;
  for (abi::EventKind kind : {abi::EventKind::SessionStart, abi::EventKind::SessionChange}) {
    auto status = sdk::subscribe(table, kind, plan::restore_plan_state, nullptr);
    if (status && *status != 0) return abi::kRegisterRefused;
  }
  // Only a host that can take the tools has its table kept for them.
  if (table->register_tool == nullptr) return abi::kRegisterRefused;
  if (uint32_t fault = sdk::contained(abi::kRegisterFaultCaught,
                                      [&]() -> uint32_t {
                                        plan::keep_host_table(table);
                                        return 0;
                                      });
      fault != 0) {
    return fault;
  }
  if (uint32_t status =
          register_plan_tool(table, "plan_mode_complete", plan::plan_mode_complete_description(),
                             plan::plan_mode_complete_parameters);
      status != 0) {
    return status;
  }
  if (uint32_t status =
          register_plan_tool(table, "plan_mode_start", plan::plan_mode_start_description(),
                             plan::plan_mode_start_parameters);
      status != 0) {
    return status;
  }
  (void)sdk::register_command(table, "plan", "Enter, inspect or exit plan mode",
                              plan::plan_command_callback);
  return 0;
}

}  // namespace

QEL_PLUGIN_ENTRY(register_plan_mode)
