// Resource subscriptions: the table of (key, uri) -> token, the bounded
// update queue, restoration after a reconnect, and the intake that reads a
// changed resource when its server says so. Lock order: subscription lock,
// then update-queue lock.
#include <algorithm>

#include "qel/json/member.hpp"
#include "qel/mcp/runtime.hpp"

namespace qel::mcp {
namespace {

// One limit for the whole queue, shared by all keys and scopes.
constexpr size_t kUpdateLimit = 64;

Value uri_params(const std::string& uri) {
  Value params = Value::object();
  params["uri"] = uri;
  return params;
}

}  // namespace

// Returns a shared copy of the token, so the caller can compare it later even if the subscription
// has been removed or replaced by then.
std::shared_ptr<SubscriptionToken> McpRuntime::lookup_subscription(const std::string& key,
                                                                   const std::string& uri) {
  std::lock_guard guard(subscriptions_lock_);
  auto found = subscriptions_.find(key);
  if (found == subscriptions_.end()) return nullptr;
  auto token = found->second.find(uri);
  return token == found->second.end() ? nullptr : token->second;
}

// Holds both locks while it erases, so the intake, which checks the token and queues under the
// same two locks, cannot add an update for a key just forgotten. The caller must hold neither;
// close_entry calls it with the registry lock held, which therefore comes before both.
void McpRuntime::forget_key(const std::string& key) {
  std::lock_guard guard(subscriptions_lock_);
  subscriptions_.erase(key);
  std::lock_guard queue(updates_lock_);
  std::erase_if(updates_, [&](const ResourceUpdate& u) { return u.key == key; });
}

// With `expected` null the subscription goes whatever its token. Otherwise it goes only while that
// token is still the current one, so a subscribe that failed cannot undo a newer one for the same
// URI.
void McpRuntime::remove_subscription(const std::string& key, const std::string& uri,
                                     const std::shared_ptr<SubscriptionToken>& expected) {
  std::lock_guard guard(subscriptions_lock_);
  auto found = subscriptions_.find(key);
  if (expected) {
    if (found == subscriptions_.end()) return;
    auto token = found->second.find(uri);
    if (token == found->second.end() || token->second != expected) return;
  }
  if (found != subscriptions_.end()) {
    found->second.erase(uri);
    if (found->second.empty()) subscriptions_.erase(found);
  }
  std::lock_guard queue(updates_lock_);
  std::erase_if(updates_, [&](const ResourceUpdate& u) { return u.key == key && u.uri == uri; });
}

// Subscribes a new connection to what the table holds for the key, stopping at the first failure.
// The table is left as it is then; acquire decides whether to keep or clear it.
Status McpRuntime::restore_subscriptions(const std::string& key, LiveConnection& live,
                                         const CancelFlags& flags,
                                         const std::optional<std::string>& skip) {
  std::vector<std::string> uris;
  {
    std::lock_guard guard(subscriptions_lock_);
    if (auto found = subscriptions_.find(key); found != subscriptions_.end()) {
      for (auto& [uri, token] : found->second) {
        if (skip && uri == *skip) continue;
        // A new token makes readings begun on the old connection stale: the intake and
        // requeue_updates both compare tokens and drop them.
        token = std::make_shared<SubscriptionToken>();
        uris.push_back(uri);
      }
    }
    std::lock_guard queue(updates_lock_);
    std::erase_if(updates_, [&](const ResourceUpdate& u) { return u.key == key; });
  }
  // The requests go out in URI order, whatever the order of the table, and with neither lock held
  // while the server answers.
  std::sort(uris.begin(), uris.end());
  for (const std::string& uri : uris) {
    auto response = connection_request(live, "resources/subscribe", uri_params(uri), flags);
    if (!response) return std::move(response).take_error();
    auto result = into_result(std::move(*response));
    if (!result) return std::move(result).take_error();
  }
  return ok_status();
}

// Stores a fresh token and drops queued updates even when the subscription exists, so the caller
// starts anew. The request itself is sent only when the server does not hold the subscription
// already.
Result<Value> McpRuntime::subscribe_resource(const McpTarget& target, const std::string& uri,
                                             const CancelFlags& cancel) {
  auto lease = acquire(target, cancel, uri);
  if (!lease) return std::move(lease).take_error();
  // The table alone is not enough: on a connection just opened, acquire left this URI out of the
  // restoration, so the server does not know it yet.
  const bool already = lease->was_live && lookup_subscription(target.key, uri) != nullptr;
  auto token = std::make_shared<SubscriptionToken>();
  {
    std::lock_guard guard(subscriptions_lock_);
    // Stored before the request is sent, so a notification that arrives ahead of the response
    // already finds its token.
    subscriptions_[target.key][uri] = token;
    std::lock_guard queue(updates_lock_);
    std::erase_if(updates_,
                  [&](const ResourceUpdate& u) { return u.key == target.key && u.uri == uri; });
  }
  Result<Value> outcome = Value::object();
  if (!already) {
    auto response =
        connection_request(lease->live(), "resources/subscribe", uri_params(uri), lease->flags);
    outcome = response ? into_result(std::move(*response))
                       : Result<Value>(std::move(response).take_error());
    if (!outcome) remove_subscription(target.key, uri, token);
  }
  release(*lease);
  return outcome;
}

// Forgets the subscription locally before asking the server, so no update is queued for it even if
// the request fails. `removed` tells the caller that this part is done, whatever the outcome
// returned.
Result<Value> McpRuntime::unsubscribe_resource(const McpTarget& target, const std::string& uri,
                                               const CancelFlags& cancel, bool& removed) {
  auto lease = acquire(target, cancel, uri);
  if (!lease) return std::move(lease).take_error();
  remove_subscription(target.key, uri, nullptr);
  removed = true;
  auto response =
      connection_request(lease->live(), "resources/unsubscribe", uri_params(uri), lease->flags);
  Result<Value> outcome = response ? into_result(std::move(*response))
                                   : Result<Value>(std::move(response).take_error());
  // Even an error response counts here: the server may still hold the subscription, so release
  // closes the connection, and the next one restores only what the table still lists.
  if (!outcome) lease->live().broken = true;
  release(*lease);
  return outcome;
}

// Reads over the connection that is there and never opens one, unlike acquire. No caller can
// cancel it; its call flag is made here and stays false, so only closing the entry does. The 120
// bounds the wait for the entry lock.
Result<std::string> McpRuntime::read_resource(const std::string& key, const std::string& uri) {
  std::shared_ptr<ManagedConnection> entry;
  {
    std::lock_guard guard(registry_lock_);
    auto found = registry_.find(key);
    if (found == registry_.end()) return fail("MCP connection is gone");
    entry = found->second;
  }
  const CancelFlags flags{std::make_shared<std::atomic<bool>>(false), entry->closed};
  const RequestControl control(120, "resources/read", flags);
  auto lock = lock_entry(*entry, control);
  if (!lock) return std::move(lock).take_error();
  // The connection may have been closed while this call waited for the lock.
  if (!entry->live) return fail("MCP connection is closed");
  auto response = connection_request(*entry->live, "resources/read", uri_params(uri), flags);
  // A placeholder, replaced in each branch below.
  Result<std::string> text = fail("");
  if (!response) {
    text = std::move(response).take_error();
  } else if (auto result = into_result(std::move(*response)); !result) {
    text = std::move(result).take_error();
  } else {
    text = flatten_resource_contents(*result);
  }
  if (entry->live->broken) {
    entry->live->transport->close();
    entry->live.reset();
  }
  return text;
}

// Runs on the entry's dispatcher thread. The resource is read with no lock on the table, as that
// can take long, so the token is looked up before and compared after: a text read for a
// subscription since removed or replaced is dropped.
void McpRuntime::handle_server_notification(const std::string& key, const Value& message) {
  const std::string* method = json::string_member(message, "method");
  if (method == nullptr || *method != "notifications/resources/updated") return;
  const Value* params = json::object_member(message, "params");
  const std::string* uri_member = params != nullptr ? json::string_member(*params, "uri") : nullptr;
  if (uri_member == nullptr) return;
  const std::string uri = *uri_member;
  auto token = lookup_subscription(key, uri);
  if (!token) return;
  auto text = read_resource(key, uri);
  if (!text) return;
  std::lock_guard guard(subscriptions_lock_);
  auto found = subscriptions_.find(key);
  if (found == subscriptions_.end()) return;
  auto current = found->second.find(uri);
  if (current == found->second.end() || current->second != token) return;
  std::lock_guard queue(updates_lock_);
  if (updates_.size() >= kUpdateLimit) return;
  // Numbers a token's updates from 1. requeue_updates compares this number with the counter to
  // tell whether a later update has been queued.
  const uint64_t seq = token->updates.fetch_add(1) + 1;
  updates_.push_back(ResourceUpdate{scope_of_key(key), key, uri, std::move(*text), token, seq});
}

UpdateBatch McpRuntime::take_updates(const std::optional<std::string>& scope) {
  std::deque<ResourceUpdate> taken;
  {
    std::lock_guard queue(updates_lock_);
    // The swap keeps the lock short; the updates are sorted through after it is released.
    taken.swap(updates_);
  }
  UpdateBatch batch;
  batch.runtime = weak_from_this();
  for (auto& update : taken) {
    if (!scope || update.scope == *scope) batch.updates.push_back(std::move(update));
  }
  return batch;
}

// Puts back updates that were taken but not delivered, ahead of those queued since. An update
// returns only if its subscription still has the same token and no later one was numbered: seq 1
// is dropped once the counter stands at 2.
void McpRuntime::requeue_updates(UpdateBatch batch) {
  auto runtime = batch.runtime.lock();
  if (!runtime) return;
  std::lock_guard guard(runtime->subscriptions_lock_);
  std::lock_guard queue(runtime->updates_lock_);
  std::deque<ResourceUpdate> kept;
  for (auto& update : batch.updates) {
    // Updates queued since have precedence over returned ones: with 10 in the queue, at most 54
    // come back, the earliest of the batch first.
    if (kept.size() + runtime->updates_.size() >= kUpdateLimit) break;
    auto found = runtime->subscriptions_.find(update.key);
    if (found == runtime->subscriptions_.end()) continue;
    auto current = found->second.find(update.uri);
    if (current == found->second.end() || current->second != update.token) continue;
    if (update.token->updates.load() != update.seq) continue;
    kept.push_back(std::move(update));
  }
  for (auto& later : runtime->updates_) kept.push_back(std::move(later));
  runtime->updates_.swap(kept);
}

}  // namespace qel::mcp
