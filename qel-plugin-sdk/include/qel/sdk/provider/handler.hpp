#pragma once
// The stream handler every provider shares. The host calls a provider's
// entry point on one of its threads for each request and the call blocks
// until the final message is in `out`.
#include <cstdint>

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

// Runs one request under the provider side's policy (guard.hpp's
// `reported`): abi::kStreamRan with the final message in `out`;
// abi::kStreamBadRequest when `out` is null or the request unreadable;
// abi::kStreamFault (`out` untouched) when a context-less call gets no
// runtime or a fault was reported.
abi::StreamResult stream_handler(const StreamCall& call) noexcept;

abi::StreamResult stream_trampoline(ProviderFactory factory, void* user, const char* request,
                                    uint64_t request_len, abi::QelEventCallback on_event,
                                    void* event_user, const abi::CancelProbe* probe,
                                    abi::HostStr* out) noexcept;

// The two entry points of a provider, bound to its factory; the handler
// answers every fault itself.
template <ProviderFactory F>
int32_t stream_entry_v2(const abi::HostStr* request, abi::QelEventCallback on_event,
                        void* event_user, const abi::CancelProbe* probe, void*, void*,
                        abi::HostStr* out, void* user) noexcept {
  return stream_trampoline(F, user, request ? request->ptr : nullptr, request ? request->len : 0,
                           on_event, event_user, probe, out);
}

template <ProviderFactory F>
int32_t stream_entry_v1(const abi::HostStr* request, abi::HostStr* out, void* user) noexcept {
  return stream_trampoline(F, user, request ? request->ptr : nullptr, request ? request->len : 0,
                           nullptr, nullptr, nullptr, out);
}

}  // namespace qel::sdk::provider
