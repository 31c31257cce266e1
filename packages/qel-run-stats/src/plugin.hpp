#pragma once
// The registration body behind the deliverable's export, and the run-event
// handler it subscribes (also driven directly by the benchmark).
#include <cstdint>

#include "qel/sdk/abi.hpp"

namespace qel::stats {

uint32_t register_run_stats(const abi::ToolHostTable* table);
uint32_t on_run_event(const abi::HostEvent* event, void* user) noexcept;

}  // namespace qel::stats
