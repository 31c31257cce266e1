#pragma once
// Registration of commands, the shortcut, flags, event subscriptions and the
// prompt hook. The table must have passed check_tool_table.
//
// Names and descriptions may be temporaries: each is copied into a plug-in
// buffer that lives for the rest of the process, since the host may keep
// what it is given.
//
// The helpers for slots whose result is read answer none when the host left
// the slot null (nothing is called), and otherwise the host's status, so a
// caller can tell an absent slot from a refusal.
#include <cstdint>
#include <optional>
#include <string_view>

#include "qel/sdk/abi.hpp"

namespace qel::sdk {

std::optional<uint32_t> register_command(const abi::ToolHostTable* table, std::string_view name,
                                         std::string_view description,
                                         abi::QelCommandHandler handler);
std::optional<uint32_t> register_shortcut(const abi::ToolHostTable* table, std::string_view key,
                                          std::string_view description);
// The flag's result is never read; a null slot is skipped.
void register_flag(const abi::ToolHostTable* table, std::string_view name,
                   std::string_view description);
std::optional<uint32_t> subscribe(const abi::ToolHostTable* table, abi::EventKind kind,
                                  abi::QelEventHandler handler, void* user);
// Registers `handler` with the plug-in's free_result and `ctx`; the result
// is never read; a null slot is skipped.
void register_prompt_hook(const abi::ToolHostTable* table, abi::QelPromptHookHandler handler,
                          void* ctx);

}  // namespace qel::sdk
