// Registration helpers. The host may keep the names and descriptions it is
// given, so each is handed over as a copy that lives for the process.
#include "qel/sdk/registration.hpp"

#include "lifetime_text.hpp"
#include "qel/sdk/boundary.hpp"

namespace qel::sdk {

std::optional<uint32_t> register_command(const abi::ToolHostTable* table, std::string_view name,
                                         std::string_view description,
                                         abi::QelCommandHandler handler) {
  // A null slot means the host does not offer commands. It is tested before the copies are made,
  // since those are never released and would be spent for nothing.
  if (table->register_command == nullptr) return std::nullopt;
  const abi::HostStr name_str = detail::lifetime_text(name);
  const abi::HostStr description_str = detail::lifetime_text(description);
  // Only the characters live for the process. The two HostStr values are locals, so their
  // addresses are good just for this call.
  return table->register_command(&name_str, &description_str, handler);
}

std::optional<uint32_t> register_shortcut(const abi::ToolHostTable* table, std::string_view key,
                                          std::string_view description) {
  if (table->register_shortcut == nullptr) return std::nullopt;
  const abi::HostStr key_str = detail::lifetime_text(key);
  const abi::HostStr description_str = detail::lifetime_text(description);
  return table->register_shortcut(&key_str, &description_str);
}

// Returns nothing, so a caller is not told when the slot is null and the flag was not registered.
void register_flag(const abi::ToolHostTable* table, std::string_view name,
                   std::string_view description) {
  if (table->register_flag == nullptr) return;
  const abi::HostStr name_str = detail::lifetime_text(name);
  const abi::HostStr description_str = detail::lifetime_text(description);
  table->register_flag(&name_str, &description_str);
}

std::optional<uint32_t> subscribe(const abi::ToolHostTable* table, abi::EventKind kind,
                                  abi::QelEventHandler handler, void* user) {
  if (table->subscribe == nullptr) return std::nullopt;
  // The handler and `user` are passed on as they are; nothing here copies or owns what `user`
  // points to.
  return table->subscribe(static_cast<uint32_t>(kind), handler, user);
}

void register_prompt_hook(const abi::ToolHostTable* table, abi::QelPromptHookHandler handler,
                          void* ctx) {
  if (table->register_prompt_hook == nullptr) return;
  // free_result goes along with the handler because reply texts made by into_host_string have to
  // be released by the plug-in's own function.
  table->register_prompt_hook(handler, free_result, ctx);
}

}  // namespace qel::sdk
