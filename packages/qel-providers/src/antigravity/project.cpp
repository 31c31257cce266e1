// Project discovery and its shared resolution. A discovery runs on a thread
// of its own because the transport blocks its caller and the waiting stream
// may give up before the discovery ends; the result is then still cached.
#include "antigravity/project.hpp"

#include <cstdlib>
#include <list>
#include <map>
#include <thread>

#include "antigravity/auth.hpp"
#include "antigravity/json.hpp"
#include "antigravity/metadata.hpp"
#include "qel/json/reader.hpp"
#include "qel/sdk/plugin_thread.hpp"

namespace qel::providers::antigravity {

// One discovery's result, written once and handed to every listener. A
// listener runs while the channel's lock is held, so that a cancelled wait
// is certain its callback is not running.
class ProjectChannel {
 public:
  using Listener = std::function<void(const Result<json::Value>&)>;

  void publish(Result<json::Value> result) {
    std::lock_guard lock(mutex_);
    // The first result wins; a later publish or close changes nothing.
    if (value_) return;
    value_.emplace(std::move(result));
    // The mutex is not recursive, so a listener that calls back into this channel would deadlock.
    for (auto& [id, listener] : listeners_) listener(*value_);
    listeners_.clear();
  }
  // The discovery cannot run: every listener hears that resolution stopped.
  void close() { publish(fail(std::string(kResolutionStopped))); }
  bool open() {
    std::lock_guard lock(mutex_);
    return !value_;
  }
  // Calls `listener` at once (under the lock) when the result is there.
  uint64_t listen(Listener listener) {
    std::lock_guard lock(mutex_);
    if (value_) {
      listener(*value_);
      // Real ids start at 1, so 0 tells that nothing was registered, and forgetting 0 has no
      // effect.
      return 0;
    }
    uint64_t id = ++next_id_;
    listeners_.emplace(id, std::move(listener));
    return id;
  }
  void forget(uint64_t id) {
    // Blocks while publish is running the listeners. After the return the callback is neither
    // running nor going to run.
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::optional<Result<json::Value>> value_;
  std::map<uint64_t, Listener> listeners_;
  uint64_t next_id_ = 0;
};

// Ends the wait but not the discovery, which goes on for other listeners and the cache. It must
// not be called from the wait's own callback, which runs under the channel lock that forget needs.
// A second call does nothing.
void ProjectWait::cancel() {
  if (channel_) channel_->forget(id_);
  channel_.reset();
}

ProjectWait::~ProjectWait() {
  cancel();
}

namespace {

constexpr std::chrono::milliseconds kProjectCallTimeout{180000};
// Thirty minutes, in the milliseconds of the wall clock.
constexpr int64_t kCacheLifetimeMs = 1800000;
constexpr int kOnboardAttempts = 10;
constexpr std::string_view kLoadBody = R"({"metadata":{"ideType":"ANTIGRAVITY"}})";

// The discovery threads, so that none outlives the plug-in: at unload the
// onboarding pauses end at once and the threads get a moment to finish.
// The registry itself is never destroyed, so a thread left running past
// that moment still finds it.
class DiscoveryThreads {
 public:
  void stop_and_wait() {
    std::list<Worker> left;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_all();
      // The workers are taken out under the lock but waited for without it, since a thread waking
      // from pause has to reacquire that lock before it can finish.
      left.swap(workers_);
    }
    // One deadline serves all workers, so together they get two seconds, not two each.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (Worker& worker : left) {
      while (!*worker.done && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (*worker.done) {
        worker.thread.join();
      } else {
        // A discovery still waiting on the network is let go: its handle is
        // never destroyed, so nothing waits for it here.
        new platform::Thread(std::move(worker.thread));
      }
    }
  }

  // False when the thread cannot be started.
  bool start(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    // Finished threads are joined whenever a new one starts, so they do not pile up in the list.
    reap();
    // Shared with the thread, which may still be running after its Worker entry is gone.
    auto done = std::make_shared<std::atomic<bool>>(false);
    Result<platform::Thread> thread = sdk::start_plugin_thread(
        sdk::ThreadPolicy::guarded, "ag-discovery", [body = std::move(body), done] {
          body();
          done->store(true);
        });
    if (!thread) return false;
    workers_.push_back(Worker{std::move(*thread), done});
    return true;
  }

  // Pauses `wait`; false when the plug-in is going away.
  bool pause(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The lock is released while waiting, so starts and other pauses can go on. Once stopping_ is
    // set, later pauses return false at once.
    return !wake_.wait_for(lock, wait, [this] { return stopping_; });
  }

 private:
  struct Worker {
    platform::Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->done) {
        // Joining under the lock does not deadlock: `done` is set after the body has ended, and
        // the thread takes this mutex no more.
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::list<Worker> workers_;
};

struct StopAtUnload {
  DiscoveryThreads* threads;
  ~StopAtUnload() { threads->stop_and_wait(); }
};

DiscoveryThreads& discovery_threads() {
  static DiscoveryThreads* threads = new DiscoveryThreads();
  // The destructor of this static is the unload hook. It exists just when a discovery or a pause
  // has asked for the registry, and it refers to an object that is never deleted.
  static StopAtUnload stop{threads};
  return *threads;
}

// A JSON reply of a project call; nothing for a failed send, a status
// outside 2xx or a body that is not JSON.
std::optional<json::Value> project_call(const AntigravityTransport& transport, http::Loop& runtime,
                                        std::string_view access, std::string url,
                                        std::string body) {
  Result<TransportResponse> response = send_transport_request(
      runtime, transport,
      build_code_assist_request(transport, access, std::move(url), std::move(body)));
  // Failures of any kind look alike to the caller, which responds by moving on to another
  // endpoint.
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  Result<std::string> text = read_response_text(*response, "Antigravity project discovery");
  if (!text) return std::nullopt;
  Result<json::Value> parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The refresh string after a discovered project: token|project|managed.
std::string refresh_with_project(const RefreshParts& parts, const json::Value& project) {
  RefreshParts updated = parts;
  std::string managed = js_string(project);
  // Token and own project id are kept: "tok|p1" with project "m1" becomes "tok|p1|m1", and "tok"
  // becomes "tok||m1".
  updated.managed_project_id =
      managed.empty() ? std::nullopt : std::optional<std::string>(std::move(managed));
  return format_refresh_parts(updated);
}

}  // namespace

TransportRequest build_code_assist_request(const AntigravityTransport& transport,
                                           std::string_view access_token, std::string url,
                                           std::string body) {
  TransportRequest request;
  request.url = std::move(url);
  request.method = "POST";
  request.headers = code_assist_headers(access_token, transport.userAgent);
  request.body = std::move(body);
  request.timeout = kProjectCallTimeout;
  return request;
}

json::Value make_project_context(json::Value auth, json::Value project_id,
                                 std::optional<json::Value> tier) {
  json::Value context = json::Value::object();
  context["auth"] = std::move(auth);
  context["effectiveProjectId"] = std::move(project_id);
  // Without a tier the key is left out, not set to null.
  if (tier) context["capturedTier"] = std::move(*tier);
  return context;
}

ProjectResolutionState::ProjectResolutionState()
    : wall_clock(now_unix_ms), default_project([] {
        const char* value = std::getenv(kDefaultProjectSetting.data());
        // A std::string must not be built from a null pointer, so an unset variable becomes the
        // empty string. The variable is read at each call, not once.
        return std::string(value ? value : "");
      }) {}

ProjectResolutionState& project_resolution_state() {
  // Not destroyed at exit, because discovery threads hold a plain reference to it and may outlast
  // the unload wait.
  static ProjectResolutionState* state = new ProjectResolutionState();
  return *state;
}

Result<std::optional<std::string>> project_cache_key(const json::Value& refresh) {
  // An absent refresh member reads as null and gives no key: such a request is neither cached nor
  // shared. A value of another type is an error.
  if (refresh.is_null()) return std::optional<std::string>();
  if (!refresh.is_string()) return fail("refresh?.trim is not a function");
  std::string_view trimmed = trim_ecma_whitespace(refresh.get_ref<const std::string&>());
  if (trimmed.empty()) return std::optional<std::string>();
  // Taking just the token keeps the key stable while project ids are appended: "tok|p1" and
  // "tok|p1|m1" both give "tok". With no token, as in "|p1", the whole trimmed text is the key.
  std::string_view token = trim_ecma_whitespace(trimmed.substr(0, trimmed.find('|')));
  return std::optional<std::string>(std::string(token.empty() ? trimmed : token));
}

Result<json::Value> discover_project(const std::optional<std::string>& key, json::Value auth,
                                     ProjectResolutionState& state,
                                     const AntigravityTransport& transport, http::Loop& runtime) {
  const json::Value& refresh_value = js_member(auth, "refresh");
  // `parts` owns its strings, so it stays usable after `auth` has been moved into a context.
  RefreshParts parts = parse_refresh_parts(
      refresh_value.is_string() ? refresh_value.get_ref<const std::string&>() : std::string());
  // A managed project id already in the refresh string settles the matter without a network call.
  if (parts.managed_project_id) {
    return make_project_context(std::move(auth), *parts.managed_project_id, std::nullopt);
  }
  auto fallback_project = [&] {
    return json::Value(parts.project_id ? *parts.project_id : state.default_project());
  };
  if (key) {
    std::lock_guard lock(state.mutex);
    // A key whose onboarding has yielded no project before gets the fallback at once instead of
    // repeating all the calls.
    if (state.fallback_keys.contains(*key)) {
      return make_project_context(std::move(auth), fallback_project(), std::nullopt);
    }
  }
  std::string access = js_string(js_member(auth, "access"));
  const std::vector<std::string>& endpoints = transport.endpoints.code_assist;

  // Stays null when every endpoint fails. js_member then reads null throughout, and the steps
  // below go on to onboarding with the default tier.
  json::Value data;
  for (const std::string& endpoint : endpoints) {
    auto reply = project_call(transport, runtime, access, endpoint + "/v1internal:loadCodeAssist",
                              std::string(kLoadBody));
    if (reply) {
      data = std::move(*reply);
      break;
    }
  }

  std::optional<json::Value> tier;
  // This and the later references point into `data` or at a null value, so `data` must not change
  // from here on.
  const json::Value& current_tier = js_member(js_member(data, "currentTier"), "id");
  if (js_truthy(current_tier)) {
    const json::Value& paid = js_member(data, "paidTier");
    // The paid tier may come as a plain string or as an object with an id.
    const json::Value& paid_id = paid.is_string() ? paid : js_member(paid, "id");
    json::Value captured = json::Value::object();
    captured["id"] = current_tier;
    if (js_truthy(paid_id)) captured["paidId"] = paid_id;
    captured["capturedAt"] = js_number_to_json(static_cast<double>(state.wall_clock()));
    tier = std::move(captured);
  }

  // Stores the project as the managed id in auth's refresh string, so a later discovery with that
  // auth returns early. It moves `auth` and `tier` away and can therefore run just once; each call
  // below returns directly.
  auto succeed = [&](const json::Value& project) {
    auth["refresh"] = refresh_with_project(parts, project);
    return make_project_context(std::move(auth), project, std::move(tier));
  };

  const json::Value& company = js_member(data, "cloudaicompanionProject");
  const json::Value& loaded = company.is_string() ? company : js_member(company, "id");
  // An empty or non-string project does not count as found and leads on to onboarding.
  if (loaded.is_string() && !loaded.get_ref<const std::string&>().empty()) return succeed(loaded);

  json::Value tier_id = "free-tier";
  const json::Value& allowed = js_member(data, "allowedTiers");
  if (js_truthy(allowed)) {
    if (!allowed.is_array()) return fail("allowedTiers is not iterable");
    // The first tier marked isDefault wins, else the first in the list: with "a" unmarked and "b"
    // marked, "b" is chosen. A chosen tier without an id, or an empty list, leaves "free-tier".
    const json::Value* chosen = nullptr;
    for (const json::Value& element : allowed) {
      if (js_truthy(js_member(element, "isDefault"))) {
        chosen = &element;
        break;
      }
    }
    if (!chosen && !allowed.empty()) chosen = &allowed[0];
    if (chosen && !js_member(*chosen, "id").is_null()) tier_id = js_member(*chosen, "id");
  }
  json::Value onboard = json::Value::object();
  onboard["tierId"] = tier_id;
  std::string onboard_body = js_stringify(onboard);

  // Onboarding walks the endpoints from last to first, the reverse of the load calls.
  for (auto endpoint = endpoints.rbegin(); endpoint != endpoints.rend(); ++endpoint) {
    for (int attempt = 1; attempt <= kOnboardAttempts; ++attempt) {
      auto reply = project_call(transport, runtime, access, *endpoint + "/v1internal:onboardUser",
                                onboard_body);
      // A failed call gives up on this endpoint; a reply that is not done yet is asked again after
      // the pause, up to ten times.
      if (!reply) break;
      if (js_truthy(js_member(*reply, "done"))) {
        const json::Value& id =
            js_member(js_member(js_member(*reply, "response"), "cloudaicompanionProject"), "id");
        if (js_truthy(id)) return succeed(json::Value(id));
        // Onboarding that finishes without naming a project settles on the caller's own project
        // id, when there is one.
        if (parts.project_id) return succeed(json::Value(*parts.project_id));
      }
      if (!discovery_threads().pause(state.poll_wait)) break;
    }
  }

  if (key) {
    std::lock_guard lock(state.mutex);
    // Reached when no endpoint produced a project. The mark sends later discoveries for this key
    // straight to the fallback.
    state.fallback_keys.insert(*key);
  }
  return make_project_context(std::move(auth), fallback_project(), std::move(tier));
}

ProjectWait resolve_project_async(const json::Value& auth, ProjectResolutionState& state,
                                  std::shared_ptr<const AntigravityTransport> transport,
                                  std::shared_ptr<http::Loop> runtime, ProjectDone done) {
  if (!js_truthy(js_member(auth, "access"))) {
    // `done` may run on the calling thread before this function returns, here and in the error and
    // cache cases. The returned wait is then empty.
    done(make_project_context(auth, "", std::nullopt));
    return ProjectWait();
  }
  Result<std::optional<std::string>> key_result = project_cache_key(js_member(auth, "refresh"));
  if (!key_result) {
    done(std::move(key_result).take_error());
    return ProjectWait();
  }
  std::optional<std::string> key = std::move(*key_result);

  std::shared_ptr<ProjectChannel> channel;
  {
    std::unique_lock lock(state.mutex);
    if (key) {
      auto cached = state.cache.find(*key);
      if (cached != state.cache.end()) {
        double age = static_cast<double>(state.wall_clock()) - cached->second.storedAt;
        // An entry exactly thirty minutes old has expired; it is erased and a new discovery
        // follows.
        if (age < static_cast<double>(kCacheLifetimeMs)) {
          // Copied while the lock is held, since another thread may erase the entry once it is
          // released. The callback then runs without the lock and may use the state itself.
          json::Value context = cached->second.context;
          lock.unlock();
          done(std::move(context));
          return ProjectWait();
        }
        state.cache.erase(cached);
      }
      auto running = state.in_flight.find(*key);
      if (running != state.in_flight.end()) {
        // A channel whose discovery ended without a result is dropped.
        if (running->second->open()) {
          channel = running->second;
        } else {
          state.in_flight.erase(running);
        }
      }
    }
    if (!channel) {
      channel = std::make_shared<ProjectChannel>();
      // The mark is set before the thread starts, so callers with the same key join this channel.
      // Without a key each call runs a discovery of its own.
      if (key) state.in_flight[*key] = channel;
      // `state` is captured by reference and must outlive the thread; the other captures are
      // copies or shared pointers.
      auto task = [key, auth, &state, transport, runtime, channel] {
        Result<json::Value> result = discover_project(key, auth, state, *transport, *runtime);
        if (key) {
          std::lock_guard task_lock(state.mutex);
          auto mark = state.in_flight.find(*key);
          // Removes just its own mark, not one that a newer discovery has set under the same key.
          if (mark != state.in_flight.end() && mark->second == channel) {
            state.in_flight.erase(mark);
          }
          // Errors are not cached, so the next call tries again.
          if (result) {
            Result<std::optional<std::string>> moved =
                project_cache_key(js_member(js_member(*result, "auth"), "refresh"));
            // The rewritten refresh string can have another key: "|p1" has no token, so with
            // project "m1" it becomes "|p1|m1" and is stored under that text. The entry under the
            // old key is then dropped.
            std::string new_key = moved && moved->has_value() ? **moved : *key;
            state.cache[new_key] = ProjectResolutionState::CacheEntry{
                *result, static_cast<double>(state.wall_clock())};
            if (new_key != *key) state.cache.erase(*key);
          }
        }
        // Published after the cache is filled and the state lock released. A caller arriving in
        // between finds the cached result, and listeners do not run under the state lock.
        channel->publish(std::move(result));
      };
      // A discovery that cannot start closes its channel and leaves no
      // in-flight mark behind.
      if (!discovery_threads().start(std::move(task))) {
        if (key) state.in_flight.erase(*key);
        // Nobody listens to a new channel yet; the failure is kept there and delivered by the
        // listen call below.
        channel->close();
      }
    }
  }
  // Called without the state lock, because a result that is already there runs `done` right away
  // on this thread.
  uint64_t id = channel->listen(
      [done = std::move(done)](const Result<json::Value>& result) { done(result); });
  return ProjectWait(std::move(channel), id);
}

std::optional<Result<json::Value>> resolve_project_shared(
    const json::Value& auth, ProjectResolutionState& state,
    std::shared_ptr<const AntigravityTransport> transport, std::shared_ptr<http::Loop> runtime,
    const http::CancelToken& stop) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result<json::Value>> result;
    bool stopped = false;
  };
  // Both callbacks hold a share of the outcome, so neither refers to this function's stack.
  auto outcome = std::make_shared<Outcome>();
  ProjectWait wait = resolve_project_async(auth, state, std::move(transport), std::move(runtime),
                                           [outcome](Result<json::Value> result) {
                                             std::lock_guard lock(outcome->mutex);
                                             outcome->result.emplace(std::move(result));
                                             outcome->changed.notify_all();
                                           });
  http::CancelSubscription subscription = stop.subscribe([outcome] {
    std::lock_guard lock(outcome->mutex);
    outcome->stopped = true;
    outcome->changed.notify_all();
  });
  std::optional<Result<json::Value>> result;
  {
    std::unique_lock lock(outcome->mutex);
    // The condition is tested before sleeping, so a result delivered during the call above, such
    // as a cached one, is not missed.
    outcome->changed.wait(lock, [&] { return outcome->result || outcome->stopped; });
    // A result that is there wins over a stop that came at the same time. Empty means stopped
    // without a result.
    result = std::move(outcome->result);
  }
  subscription.reset();
  // Must run with the outcome lock released: cancel waits for the channel lock, whose holder may
  // be inside the callback waiting for the outcome lock.
  wait.cancel();
  return result;
}

}  // namespace qel::providers::antigravity
