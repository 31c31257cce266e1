#pragma once
// Events, commands, shortcut, flags and the prompt hook.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "qel/json/json.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/boundary.hpp"

namespace qel::sdk {

// a of kinds 21, 22, 23.
std::optional<std::string> event_text(const HostEvent* event);
// a of kinds 3-7, 9-15, 27, 28, 31, 32, 34, 35, 36.
std::optional<std::string> event_text_other(const HostEvent* event);
// (call id, tool name, arguments) of kinds 24, 25, 29.
std::optional<std::tuple<std::string, std::string, std::string>> tool_call_event(
    const HostEvent* event);

// Reads an event or command text as a JSON object; anything else is an
// empty object.
json::Value json_object_or_empty(std::string_view text);

// The "args" string of a CommandInput (raw bytes, not repaired); none when
// the input is not JSON or carries no string "args".
std::optional<std::string> command_args(const HostStr* input);

// {"kind":"message","text":text} followed by `extra`'s keys, compact.
std::string command_reply_json(std::string_view text,
                               const json::Value& extra = json::Value::object());

// Registration helpers: null slot -> kRegisterRefused; otherwise the host's
// status. Names and descriptions must be constant data (they are kept).
uint32_t register_command(const ToolHostTable* table, std::string_view name,
                          std::string_view description, QelCommandHandler handler);
uint32_t register_shortcut(const ToolHostTable* table, std::string_view key,
                           std::string_view description);
// The flag's result is never read; a null slot is skipped.
void register_flag(const ToolHostTable* table, std::string_view name, std::string_view description);
uint32_t subscribe(const ToolHostTable* table, uint32_t kind, QelEventHandler handler, void* user);
// Result ignored; a null slot is skipped.
void register_prompt_hook(const ToolHostTable* table, QelPromptHookHandler handler, void* ctx);

}  // namespace qel::sdk
