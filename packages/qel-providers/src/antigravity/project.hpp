#pragma once
// The Cloud Code project of a credential: discovery and onboarding, and the
// process-wide resolution that shares one discovery per credential and
// keeps its result for half an hour.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "antigravity/transport.hpp"
#include "qel/http/cancel.hpp"
#include "qel/http/loop.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::providers::antigravity {

inline constexpr std::string_view kResolutionStopped = "Antigravity project resolution stopped";
// The setting that names the project used when discovery gives up.
inline constexpr std::string_view kDefaultProjectSetting = "QEL_ANTIGRAVITY_DEFAULT_PROJECT";

// A project call: POST, the code-assist headers, the body, three minutes.
TransportRequest build_code_assist_request(const AntigravityTransport& transport,
                                           std::string_view access_token, std::string url,
                                           std::string body);

// {"auth", "effectiveProjectId"[, "capturedTier"]}.
json::Value make_project_context(json::Value auth, json::Value project_id,
                                 std::optional<json::Value> tier);

class ProjectChannel;

struct ProjectResolutionState {
  struct CacheEntry {
    json::Value context;
    double storedAt = 0;
  };

  std::mutex mutex;  // guards the three members below
  std::unordered_map<std::string, CacheEntry> cache;
  std::unordered_map<std::string, std::shared_ptr<ProjectChannel>> in_flight;
  std::unordered_set<std::string> fallback_keys;

  // Seams: the wall clock (ms since the epoch), the pause between
  // onboarding polls, the fallback project id.
  std::function<int64_t()> wall_clock;
  std::chrono::milliseconds poll_wait{5000};
  std::function<std::string()> default_project;

  ProjectResolutionState();
};

// The process-wide state, created on first use; the default project is the
// setting's value, empty when unset.
ProjectResolutionState& project_resolution_state();

// The credential key of a refresh value: none for null or blank text, the
// token before the first "|" (trimmed), else the whole trimmed text; fails
// with "refresh?.trim is not a function" for any other kind.
Result<std::optional<std::string>> project_cache_key(const json::Value& refresh);

// Finds the project of `auth` ({"type", "refresh", "access", "expires"}).
// Blocks the calling thread, which must not be `runtime`'s own.
Result<json::Value> discover_project(const std::optional<std::string>& key, json::Value auth,
                                     ProjectResolutionState& state,
                                     const AntigravityTransport& transport, http::Loop& runtime);

using ProjectDone = std::function<void(Result<json::Value>)>;

// A pending resolution. Cancelling it (or dropping it) means `done` is not
// called afterwards; once cancel returns it is not running either. The
// discovery itself goes on and caches its result.
class ProjectWait {
 public:
  ProjectWait() = default;
  ProjectWait(std::shared_ptr<ProjectChannel> channel, uint64_t id)
      : channel_(std::move(channel)), id_(id) {}
  ProjectWait(ProjectWait&&) = default;
  ProjectWait& operator=(ProjectWait&& other) noexcept {
    cancel();
    channel_ = std::move(other.channel_);
    id_ = other.id_;
    return *this;
  }
  ~ProjectWait();
  void cancel();

 private:
  std::shared_ptr<ProjectChannel> channel_;
  uint64_t id_ = 0;
};

// The project context of `auth` ({"type", "refresh", "access", "expires"})
// from the cache, from the discovery already running for the same
// credential, or from a new discovery on a thread of its own; at most one
// discovery runs per credential key. `done` is called once: on this thread
// before the call returns when the answer is at hand (no access token, a
// refresh value that is not text, a cache hit), otherwise on the
// discovery's thread while the result is handed out, so it must be short
// (post the result to the loop) and must not cancel its own wait.
ProjectWait resolve_project_async(const json::Value& auth, ProjectResolutionState& state,
                                  std::shared_ptr<const AntigravityTransport> transport,
                                  std::shared_ptr<http::Loop> runtime, ProjectDone done);

// The same, waiting on this thread (never the loop's) until the result
// arrives or `stop` is cancelled; nothing in the second case.
std::optional<Result<json::Value>> resolve_project_shared(
    const json::Value& auth, ProjectResolutionState& state,
    std::shared_ptr<const AntigravityTransport> transport, std::shared_ptr<http::Loop> runtime,
    const http::CancelToken& stop);

}  // namespace qel::providers::antigravity
