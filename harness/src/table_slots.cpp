/*
 * Gives each plug-in a table of plain functions that lead back to the host that loaded it.
 * bind_table() takes an index from a fixed pool and ties a host core to it, and slot_functions()
 * hands out the functions made for that index. Each of them passes its index to a serve function,
 * and binding() turns the index back into the core. After unbind_table() the functions can still
 * be called, but binding() then reports a late call and answers null. Each slot has its own mutex,
 * apart from those for allocation and for the reports.
 */
#include "table_slots.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

namespace qel::harness::detail {
namespace {

template <size_t I>
struct Trampolines {
  static void free_buffer(const abi::HostStr* buffer) noexcept { serve_free_buffer(I, buffer); }
  static uint32_t register_tool(abi::ToolDef* definition, abi::QelToolStartFn start,
                                abi::QelToolPollFn poll, abi::QelToolCancelFn cancel,
                                abi::QelToolReleaseFn release,
                                abi::QelFreeFn free_result) noexcept {
    return serve_register_tool(I, definition, start, poll, cancel, release, free_result);
  }
  static uint32_t register_command(const abi::HostStr* name, const abi::HostStr* description,
                                   abi::QelCommandHandler handler) noexcept {
    return serve_register_command(I, name, description, handler);
  }
  static uint32_t register_shortcut(const abi::HostStr* key,
                                    const abi::HostStr* description) noexcept {
    return serve_register_shortcut(I, key, description);
  }
  static uint32_t register_flag(const abi::HostStr* name,
                                const abi::HostStr* description) noexcept {
    return serve_register_flag(I, name, description);
  }
  static uint32_t subscribe(uint32_t kind, abi::QelEventHandler handler, void* user) noexcept {
    return serve_subscribe(I, kind, handler, user);
  }
  static uint32_t runtime_action(uint32_t action, const abi::HostStr* request_json,
                                 abi::HostStr* reply, void* ctx) noexcept {
    return serve_runtime_action(I, action, request_json, reply, ctx);
  }
  static uint32_t register_prompt_hook(abi::QelPromptHookHandler handler,
                                       abi::QelFreeFn free_result, void* ctx) noexcept {
    return serve_register_prompt_hook(I, handler, free_result, ctx);
  }
  static void free_arguments(const abi::HostStr* buffer) noexcept {
    serve_free_arguments(I, buffer);
  }
  static void on_update(const abi::HostStr* text, void* update_ctx) noexcept {
    serve_on_update(I, text, update_ctx);
  }
  static uint32_t register_provider_v1(const abi::HostStr* id, const abi::HostStr* base_url,
                                       const abi::HostStr* api, abi::QelStreamHandlerV1 handler,
                                       abi::QelFreeFn free_result, void* user) noexcept {
    // The handler types of the two provider versions differ, so both are passed as one opaque
    // function type. The number beside it records which type to cast back to before calling.
    return serve_register_provider(I, 1, id, base_url, api,
                                   reinterpret_cast<abi::QelOpaqueFn>(handler), free_result, user);
  }
  static uint32_t declare_catalog(const abi::HostStr* catalog) noexcept {
    return serve_declare_catalog(I, catalog);
  }
  static uint32_t register_auth_handler(const abi::HostStr* info, abi::QelOpaqueFn handler,
                                        abi::QelFreeFn free_result, void* user) noexcept {
    return serve_register_auth_handler(I, info, handler, free_result, user);
  }
  static uint32_t register_provider_v2(const abi::HostStr* id, const abi::HostStr* base_url,
                                       const abi::HostStr* api, abi::QelStreamHandlerV2 handler,
                                       abi::QelFreeFn free_result, void* user) noexcept {
    return serve_register_provider(I, 2, id, base_url, api,
                                   reinterpret_cast<abi::QelOpaqueFn>(handler), free_result, user);
  }
  static uint32_t attach_provider_lifecycle(abi::QelProviderLifecycleFn shutdown,
                                            abi::QelProviderLifecycleFn destroy,
                                            void* ctx) noexcept {
    return serve_attach_provider_lifecycle(I, shutdown, destroy, ctx);
  }

  // The order has to follow the members of SlotFunctions, as the initializer goes by position.
  static constexpr SlotFunctions functions{free_buffer,
                                           register_tool,
                                           register_command,
                                           register_shortcut,
                                           register_flag,
                                           subscribe,
                                           runtime_action,
                                           register_prompt_hook,
                                           free_arguments,
                                           on_update,
                                           register_provider_v1,
                                           declare_catalog,
                                           register_auth_handler,
                                           register_provider_v2,
                                           attach_provider_lifecycle};
};

// Expands to one table per index: for the indices 0, 1 and 2 it is {Trampolines<0>::functions,
// Trampolines<1>::functions, Trampolines<2>::functions}.
template <size_t... I>
constexpr std::array<SlotFunctions, sizeof...(I)> all_functions(std::index_sequence<I...>) {
  return {Trampolines<I>::functions...};
}

constexpr std::array<SlotFunctions, kTableSlots> kFunctions =
    all_functions(std::make_index_sequence<kTableSlots>());

// `live` is null before the first binding and after an unbinding; both fields are read and written
// under `mutex`.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<const TableBinding> live;
  std::string gone_plugin;  // named in the report of a late call
};

// Never destroyed: plug-ins keep the functions of their tables, and with them
// these slots, until the process ends.
struct Pool {
  std::array<Slot, kTableSlots> slots;
  std::mutex allocation;
  size_t fresh = 0;            // slots below this index have been bound once
  std::deque<size_t> unbound;  // in the order the hosts let them go
  std::mutex reports_mutex;
  std::vector<std::string> reports;
  int exit_code = 0;  // not 0: a late call ends the process with it
};

Pool& pool() {
  // Allocated once and never deleted, so no destructor at exit takes the slots away from a plug-in
  // that still calls.
  static Pool* const instance = new Pool;
  return *instance;
}

void report_late_call(const char* function, const std::string& plugin) {
  std::string text = std::string(function) + " was called through the table of " +
                     (plugin.empty() ? std::string("a plug-in") : "plug-in " + plugin) +
                     " after its host was destroyed";
  std::fprintf(stderr, "qel-harness: late call: %s\n", text.c_str());
  Pool& p = pool();
  std::lock_guard lock(p.reports_mutex);
  p.reports.push_back(std::move(text));
  if (p.exit_code != 0) {
    // _exit does not flush the C streams, so output still buffered would be lost without this.
    std::fflush(nullptr);
    ::_exit(p.exit_code);
  }
}

}  // namespace

Result<size_t> bind_table(std::shared_ptr<HostCore> core, std::string plugin) {
  Pool& p = pool();
  size_t index = 0;
  {
    std::lock_guard lock(p.allocation);
    // Indices never used go first, and after that the one unbound longest ago. This keeps an
    // unbound slot empty, and so able to report late calls, for as long as the pool allows.
    if (p.fresh < kTableSlots) {
      index = p.fresh++;
    } else if (!p.unbound.empty()) {
      index = p.unbound.front();
      p.unbound.pop_front();
    } else {
      return fail("every one of the " + std::to_string(kTableSlots) +
                  " host tables of this process is in use");
    }
  }
  // `plugin` is copied here because it is moved into the slot below. The allocation lock is
  // already released: the index has left the pool, so no other bind_table() call can get it.
  auto bound = std::make_shared<const TableBinding>(TableBinding{std::move(core), plugin, index});
  Slot& slot = p.slots[index];
  std::lock_guard lock(slot.mutex);
  slot.live = std::move(bound);
  slot.gone_plugin = std::move(plugin);
  return index;
}

void unbind_table(size_t index) {
  Pool& p = pool();
  {
    Slot& slot = p.slots[index];
    std::lock_guard lock(slot.mutex);
    // A second unbinding stops here. Otherwise the index would enter the pool twice and could be
    // given to two plug-ins at once.
    if (!slot.live) return;
    slot.live.reset();
  }
  std::lock_guard lock(p.allocation);
  // Done after the slot is emptied, so that an index in the pool never has a live binding.
  p.unbound.push_back(index);
}

std::shared_ptr<const TableBinding> binding(size_t index, const char* function) {
  Slot& slot = pool().slots[index];
  std::string plugin;
  {
    std::lock_guard lock(slot.mutex);
    // The caller gets a share of its own, so the binding and its core outlive the call even if the
    // slot is unbound meanwhile.
    if (slot.live) return slot.live;
    plugin = slot.gone_plugin;
  }
  report_late_call(function, plugin);
  return nullptr;
}

// The index is not checked and must be one that bind_table() gave. The reference holds for the
// whole process, also after the slot is unbound.
const SlotFunctions& slot_functions(size_t index) {
  return kFunctions[index];
}

// Returns how many late calls were reported before the code took effect. As both happen under one
// lock, a late call is either in that number or meets the new code.
size_t end_process_on_late_call(int code) {
  Pool& p = pool();
  std::lock_guard lock(p.reports_mutex);
  p.exit_code = code;
  return p.reports.size();
}

std::vector<std::string> late_call_reports() {
  Pool& p = pool();
  std::lock_guard lock(p.reports_mutex);
  return p.reports;
}

}  // namespace qel::harness::detail
