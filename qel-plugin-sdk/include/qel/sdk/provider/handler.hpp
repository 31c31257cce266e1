#pragma once
// The stream handler every provider shares. The host calls a provider's
// entry point on one of its threads for each request and the call blocks
// until the final message is in `out`.
#include <cstdint>

#include "qel/sdk/guard.hpp"
#include "qel/sdk/provider/abi.hpp"
#include "qel/sdk/provider/provider.hpp"

namespace qel::sdk::provider {

struct StreamCall {
  ProviderFactory factory = nullptr;
  void* user = nullptr;  // the ProviderContext, or null
  const char* request = nullptr;
  uint64_t request_len = 0;
  abi::QelEventCallback on_event = nullptr;
  void* event_user = nullptr;
  const abi::CancelProbe* probe = nullptr;
  abi::HostStr* out = nullptr;
};

// 0: out holds the final message; 2: out null or the request unreadable;
// `fault_result` (and out untouched): no runtime for a context-less call, or
// an internal fault.
uint32_t stream_handler(uint32_t fault_result, const StreamCall& call);

uint32_t stream_trampoline(ProviderFactory factory, void* user, const char* request,
                           uint64_t request_len, abi::QelEventCallback on_event, void* event_user,
                           const abi::CancelProbe* probe, abi::HostStr* out);

// The two entry points of a provider, bound to its factory. A fault that
// escapes the handler ends the process.
template <ProviderFactory F>
int32_t stream_entry_v2(const abi::HostStr* request, abi::QelEventCallback on_event,
                        void* event_user, const abi::CancelProbe* probe, void*, void*,
                        abi::HostStr* out, void* user) noexcept {
  return guarded("provider stream handler", [&] {
    return static_cast<int32_t>(stream_trampoline(F, user, request ? request->ptr : nullptr,
                                                  request ? request->len : 0, on_event, event_user,
                                                  probe, out));
  });
}

template <ProviderFactory F>
int32_t stream_entry_v1(const abi::HostStr* request, abi::HostStr* out, void* user) noexcept {
  return guarded("provider stream handler", [&] {
    return static_cast<int32_t>(stream_trampoline(F, user, request ? request->ptr : nullptr,
                                                  request ? request->len : 0, nullptr, nullptr,
                                                  nullptr, out));
  });
}

}  // namespace qel::sdk::provider
