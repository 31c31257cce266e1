/*
 * Registers a provider with the host through whichever function slots its table fills. Where the
 * lifecycle slot exists, a ProviderContext is attached first and becomes the user pointer of the
 * registration; otherwise that pointer is null. The catalog is then declared, and the handler
 * registered, in that order, and a nonzero status from an earlier step ends the sequence and is
 * returned unchanged.
 */
#include "qel/sdk/provider/registration.hpp"

#include <memory>

#include "qel/json/writer.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/provider/context.hpp"
#include "qel/sdk/provider/host_buffer.hpp"

namespace qel::sdk::provider {
namespace {

// A null slot stays null through the cast, which is what lets callers test for an absent function.
// Nothing checks Fn against the slot, so the caller must name the type that belongs to it.
template <class Fn>
Fn slot(abi::QelOpaqueFn value) {
  return reinterpret_cast<Fn>(value);
}

uint32_t declare_and_register(const abi::HostTable& table, std::string_view id,
                              std::string_view base_url, std::string_view api,
                              json::Value descriptor, abi::QelStreamHandlerV1 handler_v1,
                              abi::QelStreamHandlerV2 handler_v2, void* user) {
  // A host without this slot is still registered with; the descriptor is then simply not used.
  if (const auto declare = slot<abi::QelDeclareCatalogFn>(table.tool.declare_catalog)) {
    json::Value catalog = json::Value::object();
    json::Value providers = json::Value::array();
    providers.push_back(std::move(descriptor));
    catalog["providers"] = std::move(providers);
    // Kept in a named local because the record borrows its bytes for the declare call.
    const std::string text = json::write(catalog);
    const abi::HostStr record = borrowed(text);
    if (const uint32_t status = declare(&record); status != 0) return status;
  }
  const abi::HostStr id_record = borrowed(id);
  const abi::HostStr url_record = borrowed(base_url);
  const abi::HostStr api_record = borrowed(api);
  // V2 is preferred, and its status is final: a refusal by V2 does not lead to a try with V1.
  if (const auto v2 = slot<abi::QelRegisterProviderV2Fn>(table.register_provider_v2)) {
    return v2(&id_record, &url_record, &api_record, handler_v2, free_result, user);
  }
  if (const auto v1 = slot<abi::QelRegisterProviderV1Fn>(table.tool.register_provider_v1)) {
    return v1(&id_record, &url_record, &api_record, handler_v1, free_result, user);
  }
  return abi::kRegisterRefused;
}

}  // namespace

uint32_t register_provider(const abi::HostTable& table, std::string_view id,
                           std::string_view base_url, std::string_view api, json::Value descriptor,
                           abi::QelStreamHandlerV1 handler_v1, abi::QelStreamHandlerV2 handler_v2) {
  const auto attach = slot<abi::QelAttachProviderLifecycleFn>(table.attach_provider_lifecycle);
  if (attach == nullptr) {
    return register_provider_without_context(table, id, base_url, api, std::move(descriptor),
                                             handler_v1, handler_v2);
  }
  auto context = std::make_unique<ProviderContext>();
  if (const uint32_t status = attach(provider_shutdown, provider_destroy, context.get());
      status != 0) {
    return status;  // the host did not take it: released here
  }
  ProviderContext* held = context.release();  // the host's now, until provider_destroy
  // A failure from here on does not free the context, since it was already handed over.
  return declare_and_register(table, id, base_url, api, std::move(descriptor), handler_v1,
                              handler_v2, held);
}

uint32_t register_provider_without_context(const abi::HostTable& table, std::string_view id,
                                           std::string_view base_url, std::string_view api,
                                           json::Value descriptor,
                                           abi::QelStreamHandlerV1 handler_v1,
                                           abi::QelStreamHandlerV2 handler_v2) {
  // The null user pointer is what makes the handler build a context for each call.
  return declare_and_register(table, id, base_url, api, std::move(descriptor), handler_v1,
                              handler_v2, nullptr);
}

}  // namespace qel::sdk::provider
