#pragma once
// Tool definitions and their registration.
#include <cstdint>
#include <string_view>

#include "qel/sdk/abi.hpp"

namespace qel::sdk {

// Copies the three texts into exact-size plug-in buffers that live for the
// rest of the process (they are never released). An allocation failure
// ends the process.
abi::ToolDef make_tool_def(std::string_view name, std::string_view description,
                           std::string_view parameters_schema);

// Registers one tool through `register_tool`: builds the definition in a
// heap holder, calls the host with the plug-in's free_result, frees the
// holder and returns the host's status. The texts may be temporaries: they
// are copied. A null `register_tool` slot answers kRegisterRefused without
// a call.
uint32_t register_tool(const abi::ToolHostTable* table, std::string_view name,
                       std::string_view description, std::string_view parameters_schema,
                       abi::QelToolStartFn start, abi::QelToolPollFn poll,
                       abi::QelToolCancelFn cancel, abi::QelToolReleaseFn release);

}  // namespace qel::sdk
