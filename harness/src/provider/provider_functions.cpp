// The bodies of the provider slots: each records what the plug-in handed in
// (texts copied at once: they are borrowed for the call) and answers the
// status the host options configure, 0 by default.
#include "host_core.hpp"
#include "provider/provider_side.hpp"
#include "slot_serving.hpp"
#include "table_slots.hpp"

namespace qel::harness::detail {
namespace {

void record(HostCore& core, const TableBinding& bound, const char* kind, std::string name,
            uint32_t status, void* user) {
  Registration registration;
  registration.kind = kind;
  registration.name = std::move(name);
  registration.status = status;
  registration.user = user;
  registration.plugin = bound.plugin;
  core.add_registration(std::move(registration));
}

}  // namespace

uint32_t serve_register_provider(size_t slot, int form, const abi::HostStr* id,
                                 const abi::HostStr* base_url, const abi::HostStr* api,
                                 abi::QelOpaqueFn handler, abi::QelFreeFn free_result, void* user) {
  const char* function = form == 1 ? "register_provider_v1" : "register_provider_v2";
  return serve_registration(
      slot, function, [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        ProviderEntry entry;
        entry.registration.id = copy_text(core, id, "provider id");
        entry.registration.base_url = copy_text(core, base_url, "provider base URL");
        entry.registration.api = copy_text(core, api, "provider api");
        entry.registration.form = form;
        entry.registration.user = user;
        entry.registration.status = status;
        entry.registration.plugin = bound.plugin;
        entry.handler = handler;
        entry.free_result = free_result;
        if (handler == nullptr)
          core.add_breach(std::string(function) + " was called with a null handler");
        if (free_result == nullptr)
          core.add_breach(std::string(function) + " was called without a free_result");
        record(core, bound, form == 1 ? "provider_v1" : "provider_v2", entry.registration.id,
               status, user);
        core.providers.add_provider(std::move(entry));
        return status;
      });
}

uint32_t serve_declare_catalog(size_t slot, const abi::HostStr* catalog) {
  return serve_registration(
      slot, "declare_catalog",
      [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        std::string text = copy_text(core, catalog, "provider catalog");
        record(core, bound, "catalog", text, status, nullptr);
        core.providers.add_catalog(std::move(text));
        return status;
      });
}

uint32_t serve_register_auth_handler(size_t slot, const abi::HostStr* info,
                                     abi::QelOpaqueFn handler, abi::QelFreeFn free_result,
                                     void* user) {
  return serve_registration(
      slot, "register_auth_handler",
      [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        std::string text = copy_text(core, info, "sign-in handler info");
        if (handler == nullptr)
          core.add_breach("register_auth_handler was called with a null handler");
        if (free_result == nullptr)
          core.add_breach("register_auth_handler was called without a free_result");
        record(core, bound, "auth_handler", text, status, user);
        core.providers.add_auth_handler({std::move(text), handler, free_result, status});
        return status;
      });
}

uint32_t serve_attach_provider_lifecycle(size_t slot, abi::QelProviderLifecycleFn shutdown,
                                         abi::QelProviderLifecycleFn destroy, void* ctx) {
  return serve_registration(
      slot, "attach_provider_lifecycle",
      [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        if (shutdown == nullptr || destroy == nullptr)
          core.add_breach("attach_provider_lifecycle was called with a null callback");
        LifecycleEntry entry;
        entry.registration = LifecycleRegistration{ctx, status, bound.plugin};
        entry.shutdown = shutdown;
        entry.destroy = destroy;
        record(core, bound, "provider_lifecycle", std::string(), status, ctx);
        core.providers.add_lifecycle(std::move(entry));
        return status;
      });
}

}  // namespace qel::harness::detail
