// Session metadata of generate requests.
#include "antigravity/metadata.hpp"

#include <chrono>

#include "antigravity/json.hpp"
#include "antigravity/resolve.hpp"
#include "antigravity/transport.hpp"
#include "qel/json/member.hpp"
#include "qel/json/value.hpp"

namespace qel::providers::antigravity {
namespace {

// Gives each generate request its session identity. A caller gets a key from session_key, takes a
// state pointer and a counter from session_entry, and passes both to apply_request_metadata, which
// writes labels and sessionId, puts the members in the order below and returns the request id
// without storing it in the request. rotate_execution_id sets the id that later requests of the
// session report as last_execution_id. The state pointer leads into the store's own list, so it is
// good only until that entry is pruned.
constexpr std::string_view kMemberOrder[] = {
    "contents", "systemInstruction", "tools",    "toolConfig",
    "labels",   "generationConfig",  "sessionId"};

// Used when the request model is not a native catalog entry.
const char* fallback_model_enum(std::string_view lower_name) {
  static constexpr std::pair<std::string_view, const char*> kTable[] = {
      {"gemini-pro-agent", "MODEL_PLACEHOLDER_M16"},
      {"claude-sonnet-4-6", "MODEL_PLACEHOLDER_M35"},
      {"gemini-3.1-pro-low", "MODEL_PLACEHOLDER_M36"},
      {"gemini-3.1-pro-high", "MODEL_PLACEHOLDER_M37"},
      {"gemini-3.6-flash-low", "MODEL_PLACEHOLDER_M73"},
      {"gemini-3.6-flash-medium", "MODEL_PLACEHOLDER_M72"},
      {"gemini-3.6-flash-high", "MODEL_PLACEHOLDER_M71"},
      {"gemini-3.7-flash-low", "MODEL_PLACEHOLDER_M300"},
      {"gemini-3.7-flash-medium", "MODEL_PLACEHOLDER_M299"},
      {"gemini-3.7-flash-high", "MODEL_PLACEHOLDER_M298"},
      {"claude-opus-4-6-thinking", "MODEL_PLACEHOLDER_M26"},
  };
  // The match is exact, so the caller has to pass the name in lower case. For a name found neither
  // here nor in the native catalog, the request carries no model_enum label.
  for (const auto& [name, value] : kTable) {
    if (name == lower_name) return value;
  }
  return nullptr;
}

// Function responses count as steps of their own.
uint64_t step_count(const json::Value& request) {
  const json::Value* contents = json::find_member(request, "contents");
  if (contents == nullptr || !contents->is_array()) return 1;
  // Three contents, one of them with two functionResponse parts, give 3 + 2 = 5 steps. Absent,
  // non-array or empty contents give 1.
  uint64_t steps = contents->size();
  for (const json::Value& content : *contents) {
    const json::Value* parts = json::find_member(content, "parts");
    if (parts == nullptr || !parts->is_array()) continue;
    for (const json::Value& part : *parts) {
      if (json::find_member(part, "functionResponse") != nullptr) ++steps;
    }
  }
  return steps == 0 ? 1 : steps;
}

void reorder_members(json::Value& request) {
  json::Value ordered = json::Value::object();
  for (std::string_view key : kMemberOrder) {
    if (json::Value* found = json::find_member(request, key)) {
      ordered[std::string(key)] = std::move(*found);
    }
  }
  for (auto it = request.begin(); it != request.end(); ++it) {
    // Members already moved are still present in `request` under their keys, but emptied. Without
    // this check they would overwrite the values just placed in `ordered`.
    if (!ordered.contains(it.key())) ordered[it.key()] = std::move(it.value());
  }
  request = std::move(ordered);
}

}  // namespace

SessionStore::SessionStore(UuidSource uuids, int64_t ttl_ms, size_t capacity_)
    : new_uuid(std::move(uuids)), ttlMs(ttl_ms), capacity(capacity_) {}

// Expires entries by age, then evicts the least recently used ones until one more fits. `current`
// is exempt from expiry, however old it is. An entry last used exactly at the cutoff stays.
void SessionStore::prune(int64_t now, const std::string& current) {
  int64_t cutoff = now - ttlMs;
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->first != current && it->second.lastUsedMs < cutoff) {
      // The index entry goes first, while the list node that holds the key still exists.
      index_.erase(it->first);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
  while (order_.size() >= capacity && !order_.empty()) {
    // A key already in the store needs no new slot, so nothing is evicted for it.
    if (index_.contains(current)) return;
    auto oldest = order_.begin();
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      // The strict comparison makes the earliest inserted entry go first when several were last
      // used at the same time.
      if (it->second.lastUsedMs < oldest->second.lastUsedMs) oldest = it;
    }
    index_.erase(oldest->first);
    order_.erase(oldest);
  }
}

Result<SessionStore::Entry> SessionStore::session_entry(const std::string& key, int64_t now) {
  prune(now, key);
  auto found = index_.find(key);
  if (found == index_.end()) {
    // Both identifiers are drawn before the insertion, so a failed draw leaves no half-filled
    // entry behind.
    Result<std::string> prefix = new_uuid();
    if (!prefix) return std::move(prefix).take_error();
    Result<std::string> trajectory = new_uuid();
    if (!trajectory) return std::move(trajectory).take_error();
    SessionState state;
    state.requestPrefix = std::move(*prefix);
    state.trajectoryId = std::move(*trajectory);
    state.sessionId = std::string(kSessionId);
    state.lastUsedMs = now;
    order_.emplace_back(key, std::move(state));
    // List iterators survive insertions and the removal of other nodes, which is what lets the
    // index hold them.
    found = index_.emplace(key, std::prev(order_.end())).first;
  }
  SessionState& state = found->second->second;
  state.lastUsedMs = now;
  // The counter rises on each call even when the clock stands still or goes back. After 1000, a
  // call at 1000 gives 1001, one at 900 gives 1002 and one at 5000 gives 5000.
  state.counterMs = std::max(now, state.counterMs + 1);
  return Entry{&state, state.counterMs};
}

Status SessionStore::rotate_execution_id(const std::string& key) {
  auto found = index_.find(key);
  if (found == index_.end()) return ok_status();
  Result<std::string> id = new_uuid();
  if (!id) return std::move(id).take_error();
  found->second->second.executionId = std::move(*id);
  return ok_status();
}

const SessionState* SessionStore::find(const std::string& key) const {
  auto found = index_.find(key);
  // A lookup does not refresh lastUsedMs, so it does not keep the session from expiring.
  return found == index_.end() ? nullptr : &found->second->second;
}

SessionStore& session_store() {
  static SessionStore* store = new SessionStore(random_uuid);
  return *store;
}

std::string session_key(const json::Value& context, const json::Value& options) {
  const std::string* id = json::string_member(options, "sessionId");
  if (id != nullptr && !id->empty()) return *id;
  const json::Value* messages = json::find_member(context, "messages");
  if (messages != nullptr && messages->is_array() && !messages->empty()) {
    // A first message with timestamp 1700000000000 gives "message:1700000000000".
    return "message:" + js_string(js_member((*messages)[0], "timestamp"));
  }
  return "__default__";
}

std::string apply_request_metadata(json::Value& request, std::string_view model_name,
                                   SessionState& state, int64_t counter) {
  if (is_gemini_4_argon(model_name)) {
    // This model goes without toolConfig, even one the caller supplied. For the others a non-empty
    // tools array replaces the caller's toolConfig, and without tools it stays as it was.
    request.erase("toolConfig");
  } else {
    const json::Value* tools = json::find_member(request, "tools");
    if (tools != nullptr && tools->is_array() && !tools->empty()) {
      json::Value calling = json::Value::object();
      calling["mode"] = "VALIDATED";
      json::Value config = json::Value::object();
      config["functionCallingConfig"] = std::move(calling);
      request["toolConfig"] = std::move(config);
    }
  }
  bool has_execution = state.executionId && !state.executionId->empty();
  uint64_t steps = step_count(request);

  std::string lower = unicode_lower(model_name);
  bool claude = lower.starts_with("claude-");
  // Both flags are sticky: one use of such a model marks the rest of the session. A claude- model
  // sets both, a gpt- model just the second.
  state.usedClaude = state.usedClaude.value_or(false) || claude;
  state.usedNonGemini = state.usedNonGemini.value_or(false) || claude || lower.starts_with("gpt-");
  // With 3 steps and an execution id the label says 4 and the request id ends in 5; without the id
  // they are 3 and 4.
  uint64_t step_index = has_execution ? steps + 1 : steps;

  std::optional<std::string> model_enum;
  if (const NativeModel* native = find_native_model(model_name)) {
    model_enum = native->model;
  } else if (const char* fallback = fallback_model_enum(lower)) {
    model_enum = fallback;
  }

  json::Value labels = json::Value::object();
  if (has_execution) labels["last_execution_id"] = *state.executionId;
  // Label values are strings, the number and the booleans included.
  labels["last_step_index"] = std::to_string(step_index);
  if (model_enum) labels["model_enum"] = *model_enum;
  labels["trajectory_id"] = state.trajectoryId;
  const char* used_claude = *state.usedClaude ? "true" : "false";
  labels["used_claude"] = used_claude;
  labels["used_claude_conservative"] = used_claude;
  labels["used_non_gemini_model"] = *state.usedNonGemini ? "true" : "false";
  request["labels"] = std::move(labels);
  request["sessionId"] = state.sessionId;

  std::string request_id = "agent/" + state.requestPrefix + "/" + std::to_string(counter) + "/" +
                           state.trajectoryId + "/" + std::to_string(step_index + 1);
  // Runs last because the members written above would otherwise stay wherever they were inserted.
  reorder_members(request);
  return request_id;
}

void apply_native_generation_config(std::string_view model_name, json::Value& generation_config) {
  const NativeModel* native = find_native_model(model_name);
  if (!native || !native->thinkingLevel) return;
  bool argon = is_gemini_4_argon(model_name);
  if (!argon && !native->supportsAdaptiveThinking) return;
  json::Value thinking = json::Value::object();
  thinking["includeThoughts"] = true;
  if (!argon) thinking["thinkingBudget"] = 0;
  static constexpr const char* kLevels[] = {"LOW", "MEDIUM", "HIGH"};
  uint8_t level = *native->thinkingLevel;
  // Levels 1, 2 and 3 become LOW, MEDIUM and HIGH. With another value the config is still written,
  // just without thinkingLevel.
  if (level >= 1 && level <= 3) thinking["thinkingLevel"] = kLevels[level - 1];
  generation_config["thinkingConfig"] = std::move(thinking);
}

int64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace qel::providers::antigravity
