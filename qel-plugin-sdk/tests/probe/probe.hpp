#pragma once
// The probe plug-in's parts. Every name carries QEL_PROBE_PREFIX so that the
// twin build registers names of its own.
#include <cstdint>

#include "qel/sdk/abi.hpp"
#include "qel/sdk/entry.hpp"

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

extern "C" {
PollResult probe_simple_poll(uint64_t token, QelUpdateFn on_update, void* update_ctx);
PollResult probe_runtime_poll(uint64_t token, QelUpdateFn on_update, void* update_ctx);
PollResult probe_flag_poll(uint64_t token, QelUpdateFn on_update, void* update_ctx);

uint64_t probe_worker_start(const HostStr* call_id, const HostStr* arguments_json,
                            QelFreeFn free_arguments);
PollResult probe_worker_poll(uint64_t token, QelUpdateFn on_update, void* update_ctx);

uint32_t probe_event(const HostEvent* event, void* user);
uint32_t probe_command(const HostStr* input, HostStr* reply, void* ctx);
uint32_t probe_prompt_hook(const HostStr* request, HostStr* reply);
}

}  // namespace qel::probe
