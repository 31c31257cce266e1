#pragma once
// The provider side as the core sees it. The core owns one per host and
// hands it each call of the five provider slots of that host's tables, once
// the slot's host is found and the status the options set for the slot is
// read; the slot answers that status. What the side keeps of a registration,
// and the stream, sign-in and lifecycle calls made with it, are the side's
// own (src/provider/, include/qel/harness/provider.hpp).
//
// Every entry runs on the plug-in's thread, inside its registration call:
// the texts are borrowed for the call, so whatever is kept is copied before
// the entry returns.
#include <cstdint>
#include <memory>

#include "qel/sdk/abi.hpp"
#include "qel/sdk/provider/abi.hpp"

namespace qel::harness::detail {

class HostCore;
struct TableBinding;

// One call of a provider slot: the table it came through, that table's host
// and the status the host answers it with.
struct ProviderSlotCall {
  const TableBinding& bound;
  HostCore& core;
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

// The provider side of a new host (src/provider/provider_side.cpp).
std::unique_ptr<ProviderSlots> make_provider_side();

}  // namespace qel::harness::detail
