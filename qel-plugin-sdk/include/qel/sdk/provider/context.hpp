#pragma once
// Per-provider state the host holds between registration and destroy: the
// streams in flight with a cancel action each, the shutting-down state, the
// HTTP loop (the provider's runtime, built on first use) and a cache of
// shared HTTP clients.
//
// Locks: the runtime lock may be held while the stream lock is taken, never
// the other way round; the destroy lock is held for the whole of a destroy.
// A lock is poisoned when a fault unwound while it was held; begin_stream
// and cached_http_client then answer "poisoned lock: another task failed
// inside", the other operations throw ProviderFault.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "qel/ai/stream_options.hpp"
#include "qel/http/cancel.hpp"
#include "qel/http/client.hpp"
#include "qel/http/loop.hpp"
#include "qel/result.hpp"

namespace qel::sdk::provider {

inline constexpr std::string_view kShuttingDown = "provider is shutting down";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr size_t kClientCacheSize = 16;

// A mutex that remembers a fault unwinding while it was held.
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& mutex);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return mutex_.poisoned_; }
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    PoisonMutex& mutex_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read under mutex_
};

class ProviderContext {
 public:
  ProviderContext() = default;
  ProviderContext(const ProviderContext&) = delete;
  ProviderContext& operator=(const ProviderContext&) = delete;

 private:
  friend struct ContextAccess;

  // Guarded by stream_lock_.
  PoisonMutex stream_lock_;
  uint64_t next_stream_id_ = 0;
  std::map<uint64_t, http::CancelToken> in_flight_;  // the cancel action of each stream
  bool shutting_down_ = false;
  std::condition_variable stream_ended_;

  // Guarded by runtime_lock_.
  PoisonMutex runtime_lock_;
  std::shared_ptr<http::Loop> runtime_;
  std::deque<std::pair<std::string, std::shared_ptr<const http::Client>>> clients_;

  std::mutex destroy_lock_;
};

// A stream registered in its context; end it with end_stream on every path.
struct StreamGuard {
  std::shared_ptr<http::Loop> runtime;
  ProviderContext* context = nullptr;
  uint64_t stream_id = 0;
};

// Registers the options' token under a fresh stream id and makes sure the
// runtime exists. Errors: kShuttingDown, kPoisonedLock, the loop's own text.
Result<StreamGuard> begin_stream(ProviderContext& context, const ai::StreamOptions& options);
void end_stream(const StreamGuard& guard);

// Refuses new work from now on and cancels every stream in flight; does not wait.
void shutdown_context(ProviderContext& context);
// Shutdown, wait for every stream to end, release the runtime and the cache.
// Must not run on a thread that runs one of the context's streams.
void destroy_context(ProviderContext& context);

// The lifecycle callbacks handed to the host. Faults are contained.
extern "C" void provider_shutdown(void* ctx) noexcept;
extern "C" void provider_destroy(void* ctx) noexcept;

// A shared client for the base URL's origin and proxy. Errors: the URL
// parser's text, the proxy rules' text, the builder's text, kShuttingDown,
// kPoisonedLock.
Result<std::shared_ptr<const http::Client>> cached_http_client(ProviderContext& context,
                                                               std::string_view base_url);

// The cache key of a base URL: its origin ("null" for a URL without one),
// "|", then the proxy URL when one applies.
Result<std::string> client_cache_key(std::string_view base_url);

// What tests look into.
struct ContextView {
  uint64_t next_stream_id = 0;
  size_t in_flight = 0;
  bool shutting_down = false;
  bool has_runtime = false;
  std::deque<std::string> cache_keys;
};
ContextView inspect_context(ProviderContext& context);

}  // namespace qel::sdk::provider
