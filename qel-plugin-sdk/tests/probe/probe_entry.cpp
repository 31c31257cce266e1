#include <array>

#include "probe.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/registration.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"

namespace qel::probe {

namespace {

// One kind per accessor list, plus kinds no accessor reads.
constexpr std::array<uint32_t, 7> kEventKinds = {2, 3, 8, 21, 24, 28, 29};

constexpr const char* kSchema = R"({"type":"object"})";

uint32_t register_probe(const abi::ToolHostTable* table) {
  if (const uint32_t code = sdk::check_tool_table(table); code != abi::kRegisterOk) return code;
  auto& host = probe_host();
  host.once.keep(table);
  host.shared.keep(table);
  host.pair.keep(table);
  host.triple.keep(table);

  if (table->subscribe != nullptr) {
    for (const uint32_t kind : kEventKinds) {
      if (sdk::subscribe(table, kind, probe_event, nullptr) != 0) return abi::kRegisterRefused;
    }
  }
  sdk::register_flag(table, QEL_PROBE_PREFIX "probe-flag", "Probe flag");
  sdk::register_shortcut(table, QEL_PROBE_PREFIX "f9", "Probe key (F9)");

  struct ToolEntry {
    const char* name;
    abi::QelToolStartFn start;
    abi::QelToolPollFn poll;
  };
  const std::array<ToolEntry, 4> tools = {{
      {QEL_PROBE_PREFIX "probe_simple", sdk::start_tool_call, probe_simple_poll},
      {QEL_PROBE_PREFIX "probe_runtime", sdk::start_tool_call, probe_runtime_poll},
      {QEL_PROBE_PREFIX "probe_flag", sdk::start_tool_call, probe_flag_poll},
      {QEL_PROBE_PREFIX "probe_worker", probe_worker_start, probe_worker_poll},
  }};
  for (const auto& tool : tools) {
    const uint32_t status =
        sdk::register_tool(table, tool.name, "Probe tool", kSchema, tool.start, tool.poll,
                           sdk::cancel_tool_call, sdk::release_tool_call);
    if (status != 0) return status;
  }
  sdk::register_command(table, QEL_PROBE_PREFIX "probe", "Probe command", probe_command);
  sdk::register_prompt_hook(table, probe_prompt_hook, table->runtime_ctx);
  return abi::kRegisterOk;
}

}  // namespace

}  // namespace qel::probe

QEL_PLUGIN_ENTRY(qel::probe::register_probe)
