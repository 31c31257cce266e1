#pragma once
// Every table the harness hands out gets its own set of host functions, so a
// call through it reaches the host and plug-in it was made for and no other.
//
// The ABI's host functions carry no context of their own, so the harness
// keeps a fixed pool of slots, each with its own instances of every function.
// A load binds a free slot to (host, plug-in); the host's end unbinds it, and
// from then on a call through that slot is reported as a late call and
// answered as refused, never served by another host. A slot is reused only
// after every slot has been bound once, the one unbound longest ago first.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "qel/result.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/provider/abi.hpp"

namespace qel::harness::detail {

class HostCore;

inline constexpr size_t kTableSlots = 256;

struct TableBinding {
  std::shared_ptr<HostCore> core;
  std::string plugin;  // path of the plug-in the table was handed to
  size_t slot = 0;
};

// The host functions of one slot, those of the table and those handed out per call.
struct SlotFunctions {
  abi::QelFreeFn free_buffer;
  abi::QelRegisterToolFn register_tool;
  abi::QelRegisterCommandFn register_command;
  abi::QelRegisterShortcutFn register_shortcut;
  abi::QelRegisterFlagFn register_flag;
  abi::QelSubscribeFn subscribe;
  abi::QelRuntimeActionFn runtime_action;
  abi::QelRegisterPromptHookFn register_prompt_hook;
  abi::QelFreeFn free_arguments;  // handed to start
  abi::QelUpdateFn on_update;     // handed to poll
  // The provider slots (provider_slots.cpp).
  abi::QelRegisterProviderV1Fn register_provider_v1;
  abi::QelDeclareCatalogFn declare_catalog;
  abi::QelRegisterAuthHandlerFn register_auth_handler;
  abi::QelRegisterProviderV2Fn register_provider_v2;
  abi::QelAttachProviderLifecycleFn attach_provider_lifecycle;
};

// Binds a slot to the plug-in's load; an error when every slot is bound.
Result<size_t> bind_table(std::shared_ptr<HostCore> core, std::string plugin);
// The host is gone: later calls through the slot are late calls.
void unbind_table(size_t slot);
// The live binding of `slot`; null (after reporting the late call) once unbound.
std::shared_ptr<const TableBinding> binding(size_t slot, const char* function);

const SlotFunctions& slot_functions(size_t slot);

// The table's entries by the names HostOptions::null_slots uses, and the
// table functions whose answer HostOptions::registration_status can set.
const std::vector<std::string>& table_entry_names();
const std::vector<std::string>& status_function_names();

// Late calls seen so far in this process, each also written to stderr.
std::vector<std::string> late_call_reports();
size_t end_process_on_late_call(int code);  // host.hpp

// The bodies behind every slot's functions (host_functions.cpp).
void serve_free_buffer(size_t slot, const abi::HostStr* buffer);
void serve_free_arguments(size_t slot, const abi::HostStr* buffer);
uint32_t serve_register_tool(size_t slot, abi::ToolDef* definition, abi::QelToolStartFn start,
                             abi::QelToolPollFn poll, abi::QelToolCancelFn cancel,
                             abi::QelToolReleaseFn release, abi::QelFreeFn free_result);
uint32_t serve_register_command(size_t slot, const abi::HostStr* name,
                                const abi::HostStr* description, abi::QelCommandHandler handler);
uint32_t serve_register_shortcut(size_t slot, const abi::HostStr* key,
                                 const abi::HostStr* description);
uint32_t serve_register_flag(size_t slot, const abi::HostStr* name,
                             const abi::HostStr* description);
uint32_t serve_subscribe(size_t slot, uint32_t kind, abi::QelEventHandler handler, void* user);
uint32_t serve_runtime_action(size_t slot, uint32_t action, const abi::HostStr* request_json,
                              abi::HostStr* reply, void* ctx);
uint32_t serve_register_prompt_hook(size_t slot, abi::QelPromptHookHandler handler,
                                    abi::QelFreeFn free_result, void* ctx);
void serve_on_update(size_t slot, const abi::HostStr* text, void* update_ctx);
// The provider slots' bodies (provider_slots.cpp), which hand each call to the host's provider
// side.
uint32_t serve_register_provider(size_t slot, int form, const abi::HostStr* id,
                                 const abi::HostStr* base_url, const abi::HostStr* api,
                                 abi::QelOpaqueFn handler, abi::QelFreeFn free_result, void* user);
uint32_t serve_declare_catalog(size_t slot, const abi::HostStr* catalog);
uint32_t serve_register_auth_handler(size_t slot, const abi::HostStr* info,
                                     abi::QelOpaqueFn handler, abi::QelFreeFn free_result,
                                     void* user);
uint32_t serve_attach_provider_lifecycle(size_t slot, abi::QelProviderLifecycleFn shutdown,
                                         abi::QelProviderLifecycleFn destroy, void* ctx);

}  // namespace qel::harness::detail
