#pragma once
// What one host recorded of the provider slots, and the lookups the stream,
// sign-in and lifecycle calls (ProviderHost) make in it.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "provider_slots.hpp"
#include "qel/harness/provider.hpp"
#include "qel/sdk/provider/abi.hpp"

namespace qel::harness::detail {

struct ProviderEntry {
  ProviderRegistration registration;
  abi::QelOpaqueFn handler = nullptr;  // of the registration's form
  abi::QelFreeFn free_result = nullptr;
};

struct AuthHandlerEntry {
  std::string plugin;
  std::string info;
  abi::QelOpaqueFn handler = nullptr;
  abi::QelFreeFn free_result = nullptr;
  uint32_t status = 0;  // what the host answered the registration
};

struct LifecycleEntry {
  LifecycleRegistration registration;
  abi::QelProviderLifecycleFn shutdown = nullptr;
  abi::QelProviderLifecycleFn destroy = nullptr;
  bool destroyed = false;
};

class ProviderSide final : public ProviderSlots {
 public:
  // Each records the registration with the host and keeps what later calls need
  // (provider_functions.cpp).
  void register_provider(const ProviderSlotCall& call, int form, const abi::HostStr* id,
                         const abi::HostStr* base_url, const abi::HostStr* api,
                         abi::QelOpaqueFn handler, abi::QelFreeFn free_result, void* user) override;
  void declare_catalog(const ProviderSlotCall& call, const abi::HostStr* catalog) override;
  void register_auth_handler(const ProviderSlotCall& call, const abi::HostStr* info,
                             abi::QelOpaqueFn handler, abi::QelFreeFn free_result,
                             void* user) override;
  void attach_provider_lifecycle(const ProviderSlotCall& call, abi::QelProviderLifecycleFn shutdown,
                                 abi::QelProviderLifecycleFn destroy, void* ctx) override;

  std::vector<ProviderEntry> providers() const;
  std::vector<LifecycleEntry> lifecycles() const;
  std::vector<std::string> catalogs() const;
  std::vector<std::string> auth_handlers() const;
  // The first sign-in handler the host accepted.
  std::optional<AuthHandlerEntry> accepted_auth_handler() const;

  std::optional<ProviderEntry> provider(const std::string& id) const;
  // Marks the context destroyed; false when it was already, or is unknown.
  bool take_for_destroy(void* ctx, LifecycleEntry& out);
  std::optional<LifecycleEntry> lifecycle(void* ctx) const;
  bool destroyed(void* ctx) const;

 private:
  void add_provider(ProviderEntry entry);
  void add_lifecycle(LifecycleEntry entry);
  void add_catalog(std::string text);
  void add_auth_handler(AuthHandlerEntry entry);

  mutable std::mutex mutex_;
  std::vector<ProviderEntry> providers_;
  std::vector<LifecycleEntry> lifecycles_;
  std::vector<std::string> catalogs_;
  std::vector<AuthHandlerEntry> auth_handlers_;
};

}  // namespace qel::harness::detail
