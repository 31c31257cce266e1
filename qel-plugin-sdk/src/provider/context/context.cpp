/*
 * Keeps what the streams of one provider context share: the cancel tokens of those in flight, a
 * runtime loop made on first use and a small cache of HTTP clients. Each stream begun successfully
 * has to be ended, because destroy first shuts the context down, then waits for the last stream
 * and only then drops clients and runtime. Where the two locks nest, the runtime lock is taken
 * before the stream lock.
 */
#include "qel/sdk/provider/context.hpp"

#include <vector>

#include "qel/ai/http_client.hpp"
#include "qel/http/url.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/provider/host_buffer.hpp"

namespace qel::sdk::provider {

// Keeps the count of exceptions in flight at locking time, so that the destructor can tell whether
// a new one is passing through. A guard made during an unwinding (count 1) poisons only if the
// count is higher when it ends.
PoisonMutex::Guard::Guard(PoisonMutex& mutex)
    : mutex_(mutex), lock_(mutex.mutex_), unwinding_(std::uncaught_exceptions()) {}

PoisonMutex::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) mutex_.poisoned_ = true;
}

struct ContextAccess {
  static Result<StreamGuard> begin(ProviderContext& c, const ai::StreamOptions& options) {
    uint64_t id = 0;
    {
      PoisonMutex::Guard streams(c.stream_lock_);
      if (streams.poisoned()) return fail(std::string(kPoisonedLock));
      if (c.shutting_down_) return fail(std::string(kShuttingDown));
      id = c.next_stream_id_++;
      // Registered before the runtime is looked at, so a destroy that starts meanwhile waits for
      // this stream instead of freeing the context under it.
      c.in_flight_.insert_or_assign(id, options.cancel);
    }
    StreamGuard guard{nullptr, &c, id};
    // Every failure from here on takes the id out again.
    std::optional<Error> failure;
    {
      PoisonMutex::Guard runtime(c.runtime_lock_);
      if (runtime.poisoned()) {
        failure = fail(std::string(kPoisonedLock));
      } else {
        if (!c.runtime_) {
          auto loop = http::Loop::create();
          if (loop) {
            c.runtime_ = std::move(*loop);
          } else {
            failure = std::move(loop).take_error();
          }
        }
        if (!failure) {
          // The stream lock was free for a while, so a shutdown may have come in since the id was
          // given out; the flag is checked again before the runtime is handed over.
          PoisonMutex::Guard streams(c.stream_lock_);
          if (streams.poisoned()) {
            failure = fail(std::string(kPoisonedLock));
          } else if (c.shutting_down_) {
            failure = fail(std::string(kShuttingDown));
          }
        }
        if (!failure) guard.runtime = c.runtime_;
      }
    }
    if (failure) {
      // Runs with the runtime lock already released. Without it the id would stay in `in_flight_`
      // and a destroy would wait for good.
      end(guard);
      return std::move(*failure);
    }
    return guard;
  }

  // The notice goes out under the lock: a destroy waiting for the last
  // stream may free the context as soon as it sees none left, so nothing of
  // it may be touched once the lock is released.
  static void end(const StreamGuard& guard) {
    ProviderContext& c = *guard.context;
    PoisonMutex::Guard streams(c.stream_lock_);
    if (streams.poisoned()) throw ProviderFault(std::string(kPoisonedLock));
    c.in_flight_.erase(guard.stream_id);
    c.stream_ended_.notify_all();
  }

  static void shutdown(ProviderContext& c) {
    PoisonMutex::Guard streams(c.stream_lock_);
    if (streams.poisoned()) throw ProviderFault(std::string(kPoisonedLock));
    c.shutting_down_ = true;
    for (const auto& [id, token] : c.in_flight_) token.cancel();
  }

  static void destroy(ProviderContext& c) {
    std::lock_guard whole(c.destroy_lock_);
    // Comes first so that no new ids are added and the set waited on below can only shrink.
    shutdown(c);
    {
      PoisonMutex::Guard streams(c.stream_lock_);
      if (streams.poisoned()) throw ProviderFault(std::string(kPoisonedLock));
      // The wait lets go of the stream lock while it sleeps, which is how end() gets in to erase
      // its id. It has no time limit.
      c.stream_ended_.wait(streams.lock(), [&] { return c.in_flight_.empty(); });
    }
    std::shared_ptr<http::Loop> runtime;
    decltype(c.clients_) clients;
    {
      PoisonMutex::Guard held(c.runtime_lock_);
      if (held.poisoned()) throw ProviderFault(std::string(kPoisonedLock));
      // Both are moved out under the lock but torn down after it, so other users of the lock do
      // not wait for the worker to stop.
      runtime = std::move(c.runtime_);
      clients.swap(c.clients_);
    }
    clients.clear();
    runtime.reset();  // stops the worker; tasks left on it are dropped
  }

  static Result<std::shared_ptr<const http::Client>> client(ProviderContext& c,
                                                            std::string_view base_url) {
    auto key = client_cache_key(base_url);
    if (!key) return std::move(key).take_error();
    PoisonMutex::Guard runtime(c.runtime_lock_);
    if (runtime.poisoned()) return fail(std::string(kPoisonedLock));
    {
      PoisonMutex::Guard streams(c.stream_lock_);
      if (streams.poisoned()) return fail(std::string(kPoisonedLock));
      if (c.shutting_down_) return fail(std::string(kShuttingDown));
    }
    for (const auto& [cached_key, client] : c.clients_) {
      if (cached_key == *key) return client;
    }
    auto built = ai::build_ai_http_client(base_url);
    if (!built) return std::move(built).take_error();
    // The front is the entry added first; a hit does not move an entry back. Callers that hold an
    // evicted client keep it alive.
    if (c.clients_.size() >= kClientCacheSize) c.clients_.pop_front();
    c.clients_.emplace_back(std::move(*key), *built);
    return std::move(*built);
  }

  // The two halves are read under separate locks and may show different moments; poisoning is not
  // checked.
  static ContextView view(ProviderContext& c) {
    ContextView out;
    {
      PoisonMutex::Guard held(c.runtime_lock_);
      out.has_runtime = c.runtime_ != nullptr;
      for (const auto& entry : c.clients_) out.cache_keys.push_back(entry.first);
    }
    PoisonMutex::Guard streams(c.stream_lock_);
    out.next_stream_id = c.next_stream_id_;
    out.in_flight = c.in_flight_.size();
    out.shutting_down = c.shutting_down_;
    return out;
  }
};

Result<StreamGuard> begin_stream(ProviderContext& context, const ai::StreamOptions& options) {
  return ContextAccess::begin(context, options);
}

void end_stream(const StreamGuard& guard) {
  ContextAccess::end(guard);
}

void shutdown_context(ProviderContext& context) {
  ContextAccess::shutdown(context);
}

void destroy_context(ProviderContext& context) {
  ContextAccess::destroy(context);
}

Result<std::shared_ptr<const http::Client>> cached_http_client(ProviderContext& context,
                                                               std::string_view base_url) {
  return ContextAccess::client(context, base_url);
}

ContextView inspect_context(ProviderContext& context) {
  return ContextAccess::view(context);
}

// The key is the origin, "|" and the proxy, if any; the path is not part of it. For https, port
// 443 is left out while 8443 adds ":8443". A scheme outside the list or an empty host gives "null"
// as the origin.
Result<std::string> client_cache_key(std::string_view base_url) {
  auto url = http::parse_url(base_url);
  if (!url) return std::move(url).take_error();
  auto proxy = ai::proxy_from_env(base_url);
  if (!proxy) return std::move(proxy).take_error();
  static constexpr std::string_view kTupleOrigins[] = {"http", "https", "ws", "wss", "ftp"};
  bool tuple = false;
  for (std::string_view scheme : kTupleOrigins) tuple = tuple || url->scheme == scheme;
  std::string key;
  if (tuple && !url->host.empty()) {
    key = url->scheme + "://" + url->host;
    if (url->port && *url->port != http::default_port(url->scheme)) {
      key += ":" + std::to_string(*url->port);
    }
  } else {
    key = "null";
  }
  key += "|";
  if (*proxy) key += **proxy;
  return key;
}

extern "C" void provider_shutdown(void* ctx) noexcept {
  if (ctx == nullptr) return;
  reported("provider shutdown", [&] { shutdown_context(*static_cast<ProviderContext*>(ctx)); });
}

extern "C" void provider_destroy(void* ctx) noexcept {
  if (ctx == nullptr) return;
  auto* context = static_cast<ProviderContext*>(ctx);
  // A destroy that failed may leave streams running on the context: it is
  // then kept rather than freed under them.
  bool destroyed = false;
  reported("provider destroy", [&] {
    destroy_context(*context);
    destroyed = true;
  });
  // Deleted only after destroy_context() has returned, since until then it holds `destroy_lock_`,
  // a member of the context.
  if (destroyed) reported("provider destroy", [&] { delete context; });
}

}  // namespace qel::sdk::provider
