#pragma once
// What the gate keeps for the life of the process: the three host entries
// its runtime actions use and whether the gate was switched on at load.
#include <atomic>
#include <optional>
#include <string_view>

#include "qel/sdk/kept_table.hpp"

namespace qel::gate {

// runtime_action, free_buffer and runtime_ctx; the first registration wins.
sdk::RuntimeTriple& gate_host();

// The kept entries when both functions are there; a host without either
// offers the gate no runtime at all.
std::optional<sdk::RuntimeLink> gate_runtime();

// Set once, just before the subscription is made, and never cleared.
std::atomic<bool>& gate_enabled();

// Writes "[qel-permission-gate] {text}" and a line break to standard error
// in one write, so notices of concurrent calls never interleave.
void gate_notice(std::string_view text);

}  // namespace qel::gate
