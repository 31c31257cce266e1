#pragma once
// The `plan` slash command.
#include <cstdint>

#include "qel/sdk/abi.hpp"

namespace qel::plan {

extern "C" uint32_t plan_command_callback(const abi::HostStr* input, abi::HostStr* reply,
                                          void* ctx) noexcept;

}  // namespace qel::plan
