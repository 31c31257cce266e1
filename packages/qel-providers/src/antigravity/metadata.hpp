#pragma once
// Per-session request metadata: the process-wide session store, the session
// key, the request id and the final member order of a generate request.
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qel/json/fwd.hpp"
#include "qel/result.hpp"

namespace qel::providers::antigravity {

// The same for every session: the signed FNV-1a offset basis.
inline constexpr std::string_view kSessionId = "-3750763034362895579";

struct SessionState {
  std::string requestPrefix;
  std::string trajectoryId;
  std::string sessionId;
  std::optional<std::string> executionId;
  std::optional<bool> usedClaude;
  std::optional<bool> usedNonGemini;
  int64_t lastUsedMs = 0;
  int64_t counterMs = 0;
};

using UuidSource = std::function<Result<std::string>()>;

// Session key -> state, in insertion order. Every member function expects
// `mutex` to be held by the caller.
struct SessionStore {
  explicit SessionStore(UuidSource uuids, int64_t ttl_ms = 86'400'000, size_t capacity = 256);

  std::mutex mutex;
  UuidSource new_uuid;
  int64_t ttlMs;
  size_t capacity;

  // The key's state, created when missing, and this request's counter.
  // Fails only when a new state's identifiers cannot be drawn.
  struct Entry {
    SessionState* state;
    int64_t counter;
  };
  Result<Entry> session_entry(const std::string& key, int64_t now);
  // Gives an existing state a new execution id; a missing key stays missing.
  Status rotate_execution_id(const std::string& key);

  const SessionState* find(const std::string& key) const;
  size_t size() const { return order_.size(); }

 private:
  void prune(int64_t now, const std::string& current);
  std::list<std::pair<std::string, SessionState>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, SessionState>>::iterator> index_;
};

// The process-wide store, created on first use with random_uuid.
SessionStore& session_store();

// The options' non-empty sessionId, else "message:" and the first message's
// timestamp, else "__default__".
std::string session_key(const json::Value& context, const json::Value& options);

// Tool config, labels and sessionId into `request`, members into their final
// order; returns the request id.
std::string apply_request_metadata(json::Value& request, std::string_view model_name,
                                   SessionState& state, int64_t counter);

// The native catalog's thinking settings for the request model, written
// into `generation_config` in place.
void apply_native_generation_config(std::string_view model_name, json::Value& generation_config);

// Milliseconds since the Unix epoch, 0 before it.
int64_t now_unix_ms();

}  // namespace qel::providers::antigravity
