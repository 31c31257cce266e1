// The bodies of the provider slots: the core finds the slot's host and the
// status set for the slot, and the host's provider side keeps the rest.
#include "provider_slots.hpp"

#include "host_core.hpp"
#include "slot_serving.hpp"
#include "table_slots.hpp"

namespace qel::harness::detail {

// The status is settled before the side sees the call and is returned unchanged: the side's method
// returns nothing, so what it finds wrong with the arguments can only be recorded, not answered.
uint32_t serve_register_provider(size_t slot, int form, const abi::HostStr* id,
                                 const abi::HostStr* base_url, const abi::HostStr* api,
                                 abi::QelOpaqueFn handler, abi::QelFreeFn free_result, void* user) {
  const char* function = form == 1 ? "register_provider_v1" : "register_provider_v2";
  return serve_registration(
      slot, function, [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        // The braces build a ProviderSlotCall that holds references to the plug-in name and the
        // core. It ends with this statement, so the side must copy what it wants to keep and not
        // store the call itself.
        core.providers.register_provider({bound.plugin, core, status}, form, id, base_url, api,
                                         handler, free_result, user);
        return status;
      });
}

uint32_t serve_declare_catalog(size_t slot, const abi::HostStr* catalog) {
  return serve_registration(
      slot, "declare_catalog",
      [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        core.providers.declare_catalog({bound.plugin, core, status}, catalog);
        return status;
      });
}

// The handler stays an opaque function pointer on this path; whoever calls it later must cast it
// back to its real type first.
uint32_t serve_register_auth_handler(size_t slot, const abi::HostStr* info,
                                     abi::QelOpaqueFn handler, abi::QelFreeFn free_result,
                                     void* user) {
  return serve_registration(
      slot, "register_auth_handler",
      [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        core.providers.register_auth_handler({bound.plugin, core, status}, info, handler,
                                             free_result, user);
        return status;
      });
}

// Nothing here names a provider: the ctx pointer is the only tie, and ProviderHost later matches
// it against the user pointer given at the provider's registration.
uint32_t serve_attach_provider_lifecycle(size_t slot, abi::QelProviderLifecycleFn shutdown,
                                         abi::QelProviderLifecycleFn destroy, void* ctx) {
  return serve_registration(
      slot, "attach_provider_lifecycle",
      [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        core.providers.attach_provider_lifecycle({bound.plugin, core, status}, shutdown, destroy,
                                                 ctx);
        return status;
      });
}

}  // namespace qel::harness::detail
