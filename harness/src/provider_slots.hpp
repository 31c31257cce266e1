#pragma once
// The one meeting point of the core and the provider side. The core owns
// one side per host and hands it each call of the five provider slots of
// that host's tables, once the slot's host is found and the status the
// options set for the slot is read; the slot answers that status. What the
// side keeps of a registration, and the stream, sign-in and lifecycle calls
// made with it, are the side's own (src/provider/,
// include/qel/harness/provider.hpp); what it needs of its host it asks
// through ProviderHostLink, which the core implements.
//
// Every entry runs on the plug-in's thread, inside its registration call:
// the texts are borrowed for the call, so whatever is kept is copied before
// the entry returns.
#include <cstdint>
#include <memory>
#include <string>

#include "qel/harness/host.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/provider/abi.hpp"

namespace qel::harness::detail {

// What the provider side may ask of its host. Safe from any thread.
class ProviderHostLink {
 public:
  virtual ~ProviderHostLink() = default;
  virtual void add_registration(Registration registration) = 0;
  virtual void add_breach(std::string text) = 0;
  // A copy of a text the plug-in passed in; a record that cannot be read is
  // a breach, and what could be read of it is the copy.
  virtual std::string copy_text(const abi::HostStr* record, const std::string& what) = 0;
  // A host text lent to the plug-in for one call, and the end of that call.
  virtual abi::HostStr lend_text(const std::string& text, const std::string& what) = 0;
  virtual void lent_text_returned(const abi::HostStr& text) = 0;
};

// One call of a provider slot: the plug-in whose table it came through, that
// table's host and the status the host answers it with.
struct ProviderSlotCall {
  const std::string& plugin;
  ProviderHostLink& host;
  uint32_t status;
};

class ProviderSlots {
 public:
  virtual ~ProviderSlots() = default;
  // `form`: which register_provider slot was called, 1 or 2.
  virtual void register_provider(const ProviderSlotCall& call, int form, const abi::HostStr* id,
                                 const abi::HostStr* base_url, const abi::HostStr* api,
                                 abi::QelOpaqueFn handler, abi::QelFreeFn free_result,
                                 void* user) = 0;
  virtual void declare_catalog(const ProviderSlotCall& call, const abi::HostStr* catalog) = 0;
  virtual void register_auth_handler(const ProviderSlotCall& call, const abi::HostStr* info,
                                     abi::QelOpaqueFn handler, abi::QelFreeFn free_result,
                                     void* user) = 0;
  virtual void attach_provider_lifecycle(const ProviderSlotCall& call,
                                         abi::QelProviderLifecycleFn shutdown,
                                         abi::QelProviderLifecycleFn destroy, void* ctx) = 0;
};

class ProviderSide;  // src/provider/provider_side.hpp

// The provider side of a new host, and the same object as the slots the
// core hands it (src/provider/provider_side.cpp).
std::shared_ptr<ProviderSide> make_provider_side();
ProviderSlots& slots_of(ProviderSide& side);

// What a ProviderHost reaches of its Host (host.cpp).
struct ProviderAccess {
  ProviderHostLink& host;
  ProviderSide& side;
};
ProviderAccess provider_access(const Host& host);

}  // namespace qel::harness::detail
