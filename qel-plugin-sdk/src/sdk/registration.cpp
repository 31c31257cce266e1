// Registration helpers. Names and descriptions are handed over as they are:
// the host may keep them, so callers pass constant data.
#include "qel/sdk/registration.hpp"

#include "qel/sdk/boundary.hpp"

namespace qel::sdk {

namespace {

abi::HostStr view_of(std::string_view text) {
  return abi::HostStr{text.data(), text.size()};
}

}  // namespace

uint32_t register_command(const abi::ToolHostTable* table, std::string_view name,
                          std::string_view description, abi::QelCommandHandler handler) {
  if (table->register_command == nullptr) return abi::kRegisterRefused;
  const abi::HostStr name_str = view_of(name);
  const abi::HostStr description_str = view_of(description);
  return table->register_command(&name_str, &description_str, handler);
}

uint32_t register_shortcut(const abi::ToolHostTable* table, std::string_view key,
                           std::string_view description) {
  if (table->register_shortcut == nullptr) return abi::kRegisterRefused;
  const abi::HostStr key_str = view_of(key);
  const abi::HostStr description_str = view_of(description);
  return table->register_shortcut(&key_str, &description_str);
}

void register_flag(const abi::ToolHostTable* table, std::string_view name,
                   std::string_view description) {
  if (table->register_flag == nullptr) return;
  const abi::HostStr name_str = view_of(name);
  const abi::HostStr description_str = view_of(description);
  table->register_flag(&name_str, &description_str);
}

uint32_t subscribe(const abi::ToolHostTable* table, uint32_t kind, abi::QelEventHandler handler,
                   void* user) {
  if (table->subscribe == nullptr) return abi::kRegisterRefused;
  return table->subscribe(kind, handler, user);
}

void register_prompt_hook(const abi::ToolHostTable* table, abi::QelPromptHookHandler handler,
                          void* ctx) {
  if (table->register_prompt_hook == nullptr) return;
  table->register_prompt_hook(handler, free_result, ctx);
}

}  // namespace qel::sdk
