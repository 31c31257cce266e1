// The deliverable's one export: the subagent, plan and dispatch tools and
// the system-prompt hook that adds the orchestration guide.
#include <string>

#include "dispatch.hpp"
#include "guide.hpp"
#include "kit.hpp"
#include "plan.hpp"
#include "qel/json/json.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/registration.hpp"
#include "qel/sdk/tool_def.hpp"
#include "subagent.hpp"
#include "tool_call.hpp"
#include "tool_schema.hpp"

namespace qel::orchestrator {

namespace {

template <ToolBody body>
uint64_t start_call(const abi::HostStr*, const abi::HostStr* arguments,
                    abi::QelFreeFn free_arguments) noexcept {
  return start_package_call(arguments, free_arguments, body);
}

struct ToolEntry {
  std::string_view name;
  abi::QelToolStartFn start;
};

constexpr ToolEntry kTools[] = {{"subagent", start_call<run_subagent_tool>},
                                {"plan", start_call<run_plan_tool>},
                                {"dispatch", start_call<run_dispatch>}};

uint32_t register_orchestrator(const abi::ToolHostTable* table) {
  if (uint32_t refused = sdk::check_tool_table(table); refused != 0) return refused;
  host_callbacks().keep(table);
  // The hook goes in before the tools, also when the host offers no tools.
  sdk::register_prompt_hook(table, prompt_hook, table->runtime_ctx);
  for (const auto& tool : kTools) {
    const std::string schema = json::write(orchestrator_tool_schema(tool.name));
    const uint32_t status = sdk::register_tool(
        table, tool.name, orchestrator_tool_description(tool.name), schema, tool.start,
        sdk::worker_tool_poll<kPackageTool>, package_tool_cancel, package_tool_release);
    if (status != 0) return abi::kRegisterRefused;
  }
  return abi::kRegisterOk;
}

}  // namespace

}  // namespace qel::orchestrator

QEL_PLUGIN_ENTRY_CONTAINED(qel::orchestrator::register_orchestrator)
