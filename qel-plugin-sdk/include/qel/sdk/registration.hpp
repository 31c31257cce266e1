#pragma once
// Registration of commands, the shortcut, flags, event subscriptions and the
// prompt hook. The table must have passed check_tool_table.
#include <cstdint>
#include <string_view>

#include "qel/sdk/abi.hpp"

namespace qel::sdk {

// Null slot -> kRegisterRefused; otherwise the host's status. Names and
// descriptions must be constant data (they are kept by the host).
uint32_t register_command(const abi::ToolHostTable* table, std::string_view name,
                          std::string_view description, abi::QelCommandHandler handler);
uint32_t register_shortcut(const abi::ToolHostTable* table, std::string_view key,
                           std::string_view description);
// The flag's result is never read; a null slot is skipped.
void register_flag(const abi::ToolHostTable* table, std::string_view name,
                   std::string_view description);
uint32_t subscribe(const abi::ToolHostTable* table, uint32_t kind, abi::QelEventHandler handler,
                   void* user);
// Registers `handler` with the plug-in's free_result; result ignored; a null
// slot is skipped.
void register_prompt_hook(const abi::ToolHostTable* table, abi::QelPromptHookHandler handler,
                          void* ctx);

}  // namespace qel::sdk
