#include <array>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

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

#ifdef QEL_PROBE_CONTAINED
// The contained build throws out of its registration when
// QEL_PROBE_REGISTRATION_FAULT is set as the entry runs: "bad_alloc" throws
// std::bad_alloc, "foreign" a value of no exception type, anything else a
// std::runtime_error.
void fault_when_asked() {
  const char* kind = std::getenv("QEL_PROBE_REGISTRATION_FAULT");
  if (kind == nullptr) return;
  const std::string_view what = kind;
  if (what == "bad_alloc") throw std::bad_alloc();
  if (what == "foreign") throw 7;
  throw std::runtime_error("probe registration fault");
}
#endif

// Everything after the entry check, shared by the tool-side and the provider
// entry.
uint32_t register_probe_body(const abi::ToolHostTable* table) {
  auto& host = probe_host();
  host.once.keep(table);
  host.shared.keep(table);
  host.pair.keep(table);
  host.triple.keep(table);

  // Subscriptions are optional: an absent slot is skipped, a refusal stops.
  for (const uint32_t kind : kEventKinds) {
    if (sdk::subscribe(table, abi::EventKind{kind}, probe_event, nullptr).value_or(0) != 0) {
      return abi::kRegisterRefused;
    }
  }
  // Names built at run time: the SDK must keep its own copies.
  const std::string prefix = QEL_PROBE_PREFIX;
  sdk::register_flag(table, prefix + "probe-flag", "Probe flag");
  (void)sdk::register_shortcut(table, prefix + "f9", "Probe key (F9)");
#ifdef QEL_PROBE_CONTAINED
  // Midway: what was registered before the fault stays registered.
  fault_when_asked();
#endif

  struct ToolEntry {
    const char* name;
    abi::QelToolStartFn start;
    abi::QelToolPollFn poll;
  };
  const std::array<ToolEntry, 4> tools = {{
      {QEL_PROBE_PREFIX "probe_simple", sdk::start_tool_call, sdk::simple_tool_poll<kProbeSimple>},
      {QEL_PROBE_PREFIX "probe_runtime", sdk::start_tool_call,
       sdk::simple_tool_poll<kProbeRuntime>},
      {QEL_PROBE_PREFIX "probe_flag", sdk::start_tool_call, sdk::simple_tool_poll<kProbeFlag>},
      {QEL_PROBE_PREFIX "probe_worker", probe_worker_start, sdk::worker_tool_poll<kProbeWorker>},
  }};
  for (const auto& tool : tools) {
    const uint32_t status =
        sdk::register_tool(table, tool.name, "Probe tool", kSchema, tool.start, tool.poll,
                           sdk::cancel_tool_call, sdk::release_tool_call);
    if (status != 0) return status;
  }
  (void)sdk::register_command(table, prefix + "probe", "Probe command", probe_command);
  sdk::register_prompt_hook(table, probe_prompt_hook, table->runtime_ctx);
  return abi::kRegisterOk;
}

#ifdef QEL_PROBE_PROVIDER
// The provider entry hands over the zeroed local copy of the host's table.
uint32_t register_probe(const abi::HostTable* table) {
  return register_probe_body(&table->tool);
}
#else
uint32_t register_probe(const abi::ToolHostTable* table) {
  if (const uint32_t code = sdk::check_tool_table(table); code != abi::kRegisterOk) return code;
  return register_probe_body(table);
}
#endif

}  // namespace

}  // namespace qel::probe

#if defined(QEL_PROBE_PROVIDER)
QEL_PROVIDER_ENTRY(qel::probe::register_probe)
#elif defined(QEL_PROBE_CONTAINED)
QEL_PLUGIN_ENTRY_CONTAINED(qel::probe::register_probe)
#else
QEL_PLUGIN_ENTRY(qel::probe::register_probe)
#endif
