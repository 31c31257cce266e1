#pragma once
// The probe plug-in's parts. Every name carries QEL_PROBE_PREFIX so that the
// twin build registers names of its own.
#include <cstdint>
#include <optional>
#include <string>

#include "qel/json/fwd.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/worker_tool.hpp"

#ifndef QEL_PROBE_PREFIX
#define QEL_PROBE_PREFIX ""
#endif

namespace qel::probe {

// The probe keeps the table in all four forms, so each can be exercised.
struct ProbeHost {
  sdk::OnceTable once;
  sdk::SharedTable shared;
  sdk::RuntimePair pair;
  sdk::RuntimeTriple triple;
};
ProbeHost& probe_host();

// The text as a JSON string, or null when there is none.
json::Value or_null(const std::optional<std::string>& text);

// The simple-design tools.
extern const sdk::SimpleTool kProbeSimple;
extern const sdk::SimpleTool kProbeRuntime;
extern const sdk::SimpleTool kProbeFlag;
// The worker-design tool.
extern const sdk::WorkerTool kProbeWorker;

extern "C" {

uint64_t probe_worker_start(const abi::HostStr* call_id, const abi::HostStr* arguments_json,
                            abi::QelFreeFn free_arguments) noexcept;

uint32_t probe_event(const abi::HostEvent* event, void* user) noexcept;
uint32_t probe_command(const abi::HostStr* input, abi::HostStr* reply, void* ctx) noexcept;
uint32_t probe_prompt_hook(const abi::HostStr* request, abi::HostStr* reply) noexcept;
}

}  // namespace qel::probe
