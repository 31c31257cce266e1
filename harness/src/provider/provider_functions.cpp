// What the provider side keeps of each provider slot's call: every text is
// copied at once (it is borrowed for the call), and each call is recorded as
// a registration of the host.
#include "provider/provider_side.hpp"

namespace qel::harness::detail {
namespace {

// Shared by the four slot calls below. The status and plug-in come from the call, so a
// registration is recorded whatever its status says.
void record(const ProviderSlotCall& call, const char* kind, std::string name, void* user) {
  Registration registration;
  registration.kind = kind;
  registration.name = std::move(name);
  registration.status = call.status;
  registration.user = user;
  registration.plugin = call.plugin;
  call.host.add_registration(std::move(registration));
}

}  // namespace

void ProviderSide::register_provider(const ProviderSlotCall& call, int form, const abi::HostStr* id,
                                     const abi::HostStr* base_url, const abi::HostStr* api,
                                     abi::QelOpaqueFn handler, abi::QelFreeFn free_result,
                                     void* user) {
  // Any form other than 1 is named as v2, here and in the recorded kind.
  const char* function = form == 1 ? "register_provider_v1" : "register_provider_v2";
  ProviderHostLink& host = call.host;
  ProviderEntry entry;
  entry.registration.id = host.copy_text(id, "provider id");
  entry.registration.base_url = host.copy_text(base_url, "provider base URL");
  entry.registration.api = host.copy_text(api, "provider api");
  entry.registration.form = form;
  entry.registration.user = user;
  entry.registration.status = call.status;
  entry.registration.plugin = call.plugin;
  entry.handler = handler;
  entry.free_result = free_result;
  // A null callback is noted as a breach but does not stop the call: the entry is still recorded
  // and kept, null pointer included. Code that later calls through an entry has to allow for that,
  // as ProviderHost::auth does for free_result.
  if (handler == nullptr)
    host.add_breach(std::string(function) + " was called with a null handler");
  if (free_result == nullptr)
    host.add_breach(std::string(function) + " was called without a free_result");
  // Has to come before the entry is moved away below, as it copies the id out of it.
  record(call, form == 1 ? "provider_v1" : "provider_v2", entry.registration.id, user);
  add_provider(std::move(entry));
}

void ProviderSide::declare_catalog(const ProviderSlotCall& call, const abi::HostStr* catalog) {
  std::string text = call.host.copy_text(catalog, "provider catalog");
  // The whole catalog text serves as the registration's name. It is passed as a copy here, because
  // the next line moves the original into the provider side's own list.
  record(call, "catalog", text, nullptr);
  add_catalog(std::move(text));
}

void ProviderSide::register_auth_handler(const ProviderSlotCall& call, const abi::HostStr* info,
                                         abi::QelOpaqueFn handler, abi::QelFreeFn free_result,
                                         void* user) {
  ProviderHostLink& host = call.host;
  std::string text = host.copy_text(info, "sign-in handler info");
  if (handler == nullptr) host.add_breach("register_auth_handler was called with a null handler");
  if (free_result == nullptr)
    host.add_breach("register_auth_handler was called without a free_result");
  record(call, "auth_handler", text, user);
  // Keeps the handler with its plug-in and status; ProviderHost::auth later takes the plug-in,
  // handler and free_result from such an entry. The text is moved only now, after record took its
  // copy.
  add_auth_handler({call.plugin, std::move(text), handler, free_result, call.status});
}

void ProviderSide::attach_provider_lifecycle(const ProviderSlotCall& call,
                                             abi::QelProviderLifecycleFn shutdown,
                                             abi::QelProviderLifecycleFn destroy, void* ctx) {
  // One breach covers both callbacks, so two nulls are reported once.
  if (shutdown == nullptr || destroy == nullptr)
    call.host.add_breach("attach_provider_lifecycle was called with a null callback");
  LifecycleEntry entry;
  entry.registration = LifecycleRegistration{ctx, call.status, call.plugin};
  entry.shutdown = shutdown;
  entry.destroy = destroy;
  // This call carries no text, so the name stays empty and ctx, stored as the registration's user
  // pointer, is what tells one lifecycle of a plug-in from another.
  record(call, "provider_lifecycle", std::string(), ctx);
  add_lifecycle(std::move(entry));
}

}  // namespace qel::harness::detail
