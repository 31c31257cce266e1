#pragma once
// The provider side of the host interface: the five provider slots of the
// host table, the stream handlers the host calls, the event callback and
// cancel probe it hands them, and the lifecycle callbacks of a provider
// context. Ownership words as in qel/sdk/abi.hpp.
#include <cstddef>
#include <cstdint>

#include "qel/sdk/abi.hpp"

namespace qel::abi {

extern "C" {

// Called on the handler's thread for every non-terminal event. `event_json`
// is a plug-in buffer that passes to the host with the call (released
// through the free_result given at registration). Non-zero asks to abort.
using QelEventCallback = int32_t (*)(const HostStr* event_json, void* event_user) noexcept;

// The host's cancel probe, read through its pointer: `check(user, 0)`
// answering non-zero means cancel. `reserved` is never read.
using QelCancelCheckFn = int32_t (*)(void* probe_user, uint32_t zero) noexcept;
struct CancelProbe {
  QelCancelCheckFn check;
  void* reserved;
  void* user;
};

// `request` is borrowed; on result 0 `out` holds a plug-in buffer with the
// final message JSON, released by the host through free_result. `unused_a`
// and `unused_b` are never read. `on_event` and `probe` may be null.
using QelStreamHandlerV2 = int32_t (*)(const HostStr* request, QelEventCallback on_event,
                                       void* event_user, const CancelProbe* probe, void* unused_a,
                                       void* unused_b, HostStr* out, void* user) noexcept;
// The first form: no events, no probe.
using QelStreamHandlerV1 = int32_t (*)(const HostStr* request, HostStr* out, void* user) noexcept;

using QelProviderLifecycleFn = void (*)(void* ctx) noexcept;

// The provider slots. Every HostStr is borrowed for the call.
using QelAttachProviderLifecycleFn = uint32_t (*)(QelProviderLifecycleFn shutdown,
                                                  QelProviderLifecycleFn destroy,
                                                  void* ctx) noexcept;
using QelDeclareCatalogFn = uint32_t (*)(const HostStr* catalog_json) noexcept;
using QelRegisterProviderV2Fn = uint32_t (*)(const HostStr* id, const HostStr* base_url,
                                             const HostStr* api, QelStreamHandlerV2 handler,
                                             QelFreeFn free_result, void* user) noexcept;
using QelRegisterProviderV1Fn = uint32_t (*)(const HostStr* id, const HostStr* base_url,
                                             const HostStr* api, QelStreamHandlerV1 handler,
                                             QelFreeFn free_result, void* user) noexcept;
// The sign-in handler's own signature belongs to its provider.
using QelRegisterAuthHandlerFn = uint32_t (*)(const HostStr* info_json, QelOpaqueFn handler,
                                              QelFreeFn free_result, void* user) noexcept;

}  // extern "C"

static_assert(sizeof(CancelProbe) == 24 && offsetof(CancelProbe, user) == 16);

// Stream handler results.
enum StreamResult : int32_t {
  kStreamRan = 0,         // out holds the final message
  kStreamFault = 1,       // no runtime, or an internal fault; out untouched
  kStreamBadRequest = 2,  // out null or the request unreadable; out untouched
};

}  // namespace qel::abi
