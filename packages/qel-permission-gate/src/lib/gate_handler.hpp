#pragma once
// The tool-call event's handler: asks the user before a bash, edit or write call runs.
#include <cstdint>

#include "qel/sdk/abi.hpp"

namespace qel::gate {

inline constexpr uint32_t kRunCall = 0;
inline constexpr uint32_t kBlockCall = 2;

// 0 lets the call run, 2 blocks it.
uint32_t gate_tool_call(const qel::abi::HostEvent* event);

}  // namespace qel::gate

extern "C" __attribute__((visibility("hidden"))) uint32_t gate_handler_entry(
    const qel::abi::HostEvent* event, void* user) noexcept;
