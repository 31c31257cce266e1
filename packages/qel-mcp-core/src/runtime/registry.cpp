// The session registry: entries keyed by connection key, each with its
// entry lock, its live connection and its notification dispatcher.
#include <filesystem>
#include <thread>

#include "qel/json/member.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/writer.hpp"
#include "qel/mcp/http_transport.hpp"
#include "qel/mcp/runtime.hpp"
#include "qel/mcp/stdio.hpp"
#include "qel/sdk/plugin_thread.hpp"
#include "qel/text/utf8.hpp"

namespace qel::mcp {
namespace {

// Each entry's channel gets this capacity when acquire creates it, beside the byte budget
// kNotificationBudget.
constexpr size_t kNotificationCapacity = 64;

// Writes the registry key as a JSON array of three strings, such as ["s1","/a/mcp.json","db"]. The
// escaping keeps a quote or comma inside a name from making two different triples look alike, and
// scope_of_key relies on this form to read the scope back.
std::string key_text(const std::string& scope, const std::string& location,
                     const std::string& name) {
  std::string out = "[";
  json::write_string(scope, out);
  out += ',';
  json::write_string(location, out);
  out += ',';
  json::write_string(name, out);
  out += ']';
  return out;
}

// Body of an entry's dispatcher thread. It waits in steps of 100 ms so that a set `closed` flag is
// noticed even when no message comes. The runtime is held weakly and locked for one message at a
// time, so an idle dispatcher does not keep it alive; once it is gone, the loop ends.
void dispatch_notifications(std::weak_ptr<McpRuntime> runtime, std::string key,
                            Receiver<Value> queue, SharedFlag closed) {
  while (!closed->load()) {
    Value message;
    const ReceiveResult got = queue.receive_for(std::chrono::milliseconds(100), message);
    if (got == ReceiveResult::kTimedOut) continue;
    if (got == ReceiveResult::kEnded) break;
    auto strong = runtime.lock();
    if (!strong) break;
    strong->handle_server_notification(key, message);
  }
}

// Callers hold the entry lock, since `live` belongs to the entry. Calling it on an entry that is
// already closed does nothing.
void close_live(std::optional<LiveConnection>& live) {
  if (!live) return;
  if (live->transport) live->transport->close();
  live.reset();
}

}  // namespace

McpRuntime::~McpRuntime() = default;

// Polls with try_to_lock instead of blocking, because a blocked lock() could not notice the
// deadline or a cancel flag. The control is checked again after a failed try, so a cancelled call
// returns without sleeping another slice.
Result<std::unique_lock<std::mutex>> lock_entry(ManagedConnection& entry,
                                                const RequestControl& control) {
  for (;;) {
    if (auto checked = control.check(); !checked) return std::move(checked).take_error();
    std::unique_lock<std::mutex> lock(entry.lock, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    if (auto checked = control.check(); !checked) return std::move(checked).take_error();
    std::this_thread::sleep_for(control.slice());
  }
}

// The caller must hold the entry lock or own `live` alone, because next_id is advanced without a
// lock. The last ID is refused so that the counter never wraps round to IDs already used. A
// transport failure marks the connection broken, and whoever holds the entry closes it later; an
// error the server itself answers arrives as a response and leaves the connection usable.
Result<Response> connection_request(LiveConnection& live, const std::string& method, Value params,
                                    const CancelFlags& flags, bool result_as_text) {
  if (live.next_id == UINT64_MAX) return fail("MCP request ID exhausted");
  const uint64_t id = live.next_id++;
  Request request = Request::make(id, method, std::move(params));
  request.result_as_text = result_as_text;
  auto response = live.transport->request(request, flags);
  if (!response) live.broken = true;
  return response;
}

// Turns a call's arguments into a target: the registry key, the server's settings with a settled
// working directory, and the timeout. Either configPath with server or a url alone names the
// server. It opens nothing, but it closes the existing entry of a server that is now disabled.
Result<McpTarget> McpRuntime::resolve_target(const CallContext& context, const Value& arguments) {
  const bool has_config = arguments.contains("configPath");
  const bool has_server = arguments.contains("server");
  const bool has_url = arguments.contains("url");
  McpTarget target;
  std::string location;
  std::string config_path;
  if (has_config) {
    if (has_url) return fail("specify configPath/server or url, not both");
    auto server = string_param(arguments, "server");
    if (!server) return std::move(server).take_error();
    auto loaded = load_config(arguments, context.base_directory);
    if (!loaded) return std::move(loaded).take_error();
    auto found = loaded->config.servers.find(*server);
    if (found == loaded->config.servers.end()) {
      return fail("MCP server " + quote_text(*server) + " is not configured");
    }
    location = text::utf8_lossy(loaded->path);
    config_path = loaded->path;
    target.label = *server;
    target.entry = found->second;
  } else if (has_server) {
    return fail("server requires configPath");
  } else {
    auto url = string_param(arguments, "url");
    if (!url) return std::move(url).take_error();
    auto normal = validate_direct_url(*url);
    if (!normal) return std::move(normal).take_error();
    location = *normal;
    // A direct URL has no configured name, so the label is fixed and the normalised URL alone
    // tells such servers apart within a scope. Two spellings that normalise to the same URL share
    // one connection.
    target.label = "http";
    HttpServer http;
    http.url = *normal;
    target.entry = std::move(http);
  }
  target.key = key_text(context.scope, location, target.label);

  const bool enabled = std::visit([](const auto& e) { return e.enabled; }, target.entry);
  if (!enabled) {
    // A server may have been disabled while its connection was open, so the connection and its
    // subscriptions go before the call is refused.
    if (auto closed = close_key(target.key); !closed) return std::move(closed).take_error();
    return fail("MCP server " + quote_text(target.label) + " is disabled");
  }
  if (auto* stdio = std::get_if<StdioServer>(&target.entry)) {
    if (!stdio->cwd) {
      stdio->cwd = text::utf8_lossy(context.base_directory);
    } else if (!std::filesystem::path(*stdio->cwd).is_absolute()) {
      // A relative cwd is taken from the config file's directory: "srv" in "/a/b/mcp.json" becomes
      // "/a/b/srv". A bare "mcp.json" has an empty parent, hence the ".". Without any cwd, the
      // call's base directory is used above.
      std::filesystem::path parent = std::filesystem::path(config_path).parent_path();
      if (parent.empty()) parent = ".";
      stdio->cwd = text::utf8_lossy((parent / *stdio->cwd).string());
    }
  }
  const Value* timeout = json::find_member(arguments, "timeoutSeconds");
  if (timeout == nullptr) {
    target.timeout =
        clamp_timeout(std::visit([](const auto& e) { return e.timeout; }, target.entry));
  } else {
    // A value that is no unsigned integer becomes 0 and so fails the same range check as 0 itself.
    // An explicit timeout out of range is an error, while a configured one is clamped.
    const uint64_t seconds = json::unsigned_value(*timeout).value_or(0);
    if (seconds < 1 || seconds > 300)
      return fail("timeoutSeconds must be an integer from 1 to 300");
    target.timeout = seconds;
  }
  return target;
}

// Connects and runs the MCP handshake in its fixed order: the initialize request, the check of its
// result, the protocol version set on the transport, then the initialized notification. The
// version has to be set before the notification is sent. Every failure after the transport exists
// closes it here, as the caller receives only an error.
Result<LiveConnection> McpRuntime::open_connection(const McpServerConfig& server, uint64_t timeout,
                                                   const CancelFlags& flags,
                                                   const Sender<Value>& sink) {
  if (auto checked = check_cancel_flags(flags); !checked) return std::move(checked).take_error();
  LiveConnection live;
  if (const auto* http = std::get_if<HttpServer>(&server)) {
    auto built = build_http_client(HttpEndpoint{http->url, http->headers, http->timeout},
                                   client_.name + "/" + client_.version);
    if (!built) return std::move(built).take_error();
    live.transport = std::move(*built);
  } else {
    const auto& stdio = std::get<StdioServer>(server);
    auto started =
        start_stdio_server(StdioServerSpec{stdio.command, stdio.args, stdio.env, stdio.cwd}, sink);
    if (!started) return std::move(started).take_error();
    live.transport = std::move(*started);
  }
  // Set before the handshake, so the initialize request is bound by the call's timeout too.
  live.transport->set_timeout(clamp_timeout(timeout));
  auto response = live.transport->request(initialize_request(1, client_), flags);
  if (!response) {
    live.transport->close();
    return std::move(response).take_error();
  }
  auto info = check_initialize_result(std::move(*response));
  if (!info) {
    live.transport->close();
    return std::move(info).take_error();
  }
  live.transport->set_protocol_version(info->protocol_version);
  if (auto sent = live.transport->notify(initialized_notification(), flags); !sent) {
    live.transport->close();
    return std::move(sent).take_error();
  }
  live.info = std::move(*info);
  return live;
}

// Gives the caller a lease: the entry with its lock held and a live connection behind it, opened
// if needed. `skip_uri` is a resource whose subscription the caller is about to change itself, so
// it is not restored here. Pass the lease to release when done, so that a connection that broke
// meanwhile is closed.
Result<Lease> McpRuntime::acquire(const McpTarget& target, const CancelFlags& cancel,
                                  const std::optional<std::string>& skip_uri) {
  if (auto checked = check_cancel_flags(cancel); !checked) return std::move(checked).take_error();
  std::shared_ptr<ManagedConnection> entry;
  {
    std::lock_guard guard(registry_lock_);
    auto found = registry_.find(target.key);
    if (found == registry_.end()) {
      if (registry_.size() >= kRegistryLimit) {
        return fail(
            "MCP connection limit (64) reached; close unused connections with mcp_list "
            "action=close");
      }
      entry = std::make_shared<ManagedConnection>();
      auto [sender, receiver] = make_channel<Value>(kNotificationCapacity, kNotificationBudget);
      entry->notifications = std::move(sender);
      // The thread starts before the entry is registered, so a failed start leaves no entry
      // without a dispatcher. The receiver sits behind a shared_ptr because the lambda's own
      // captures are const when it runs and could not be moved from.
      auto dispatcher = sdk::start_plugin_thread(
          sdk::ThreadPolicy::guarded, "mcp-notify",
          [runtime = weak_from_this(), key = target.key,
           queue = std::make_shared<Receiver<Value>>(std::move(receiver)), closed = entry->closed] {
            dispatch_notifications(runtime, key, std::move(*queue), closed);
          });
      if (!dispatcher) return dispatcher.error_in("start the MCP notification dispatcher");
      entry->dispatcher = std::move(*dispatcher);
      registry_.emplace(target.key, entry);
    } else {
      entry = found->second;
    }
  }
  Lease lease;
  lease.entry = entry;
  // Either flag ends the wait and the requests: the caller's cancel, or the entry being closed by
  // another thread. The registry lock is already released here, so a slow server holds up only the
  // calls for its own key.
  lease.flags = CancelFlags{cancel.call, entry->closed};
  const RequestControl control(target.timeout, "connection lock", lease.flags);
  auto lock = lock_entry(*entry, control);
  if (!lock) return std::move(lock).take_error();
  lease.lock = std::move(*lock);

  // Changed settings under the same key mean another server, so the old subscriptions are
  // forgotten along with the connection. A connection that merely broke, below, keeps them, and
  // they are restored on the new one.
  if (!entry->server || !(*entry->server == target.entry)) {
    forget_key(target.key);
    close_live(entry->live);
    entry->server = target.entry;
  }
  if (entry->live && entry->live->broken) close_live(entry->live);
  // Recorded before a connection is opened, because subscribe_resource must know whether the
  // server still holds its earlier subscription.
  lease.was_live = entry->live.has_value();
  if (!entry->live) {
    auto opened = open_connection(target.entry, target.timeout, lease.flags, entry->notifications);
    if (!opened) return std::move(opened).take_error();
    auto restored = restore_subscriptions(target.key, *opened, lease.flags, skip_uri);
    if (!restored) {
      // A broken connection or a cancel says nothing about the subscriptions, so they stay for the
      // next call to retry. If the server refused one, retrying would block every later call in
      // the same way, so the table is cleared instead.
      const bool interrupted = opened->broken || lease.flags.cancelled();
      opened->transport->close();
      if (interrupted) {
        return fail("MCP resource subscription restoration interrupted: " + restored.error() +
                    "; the next call will retry");
      }
      forget_key(target.key);
      return fail("MCP resource subscriptions could not be restored: " + restored.error() +
                  "; subscriptions cleared, subscribe again");
    }
    entry->live = std::move(*opened);
  }
  entry->live->transport->set_timeout(clamp_timeout(target.timeout));
  return lease;
}

// Closes a connection that broke during the lease while the lock is still held, so the next holder
// finds it gone. A second call on the same lease does nothing more to it.
void McpRuntime::release(Lease& lease) {
  if (!lease.entry) return;
  if (lease.lock.owns_lock() && lease.entry->live && lease.entry->live->broken) {
    close_live(lease.entry->live);
  }
  if (lease.lock.owns_lock()) lease.lock.unlock();
}

Status McpRuntime::close_entry(const std::string& key,
                               const std::shared_ptr<ManagedConnection>& entry) {
  {
    // Released again before the join below: the dispatcher may be waiting for this lock in
    // read_resource, and a join with the lock held would wait for it.
    std::lock_guard guard(entry->lock);
    close_live(entry->live);
  }
  // Must come before the join, as this flag is what ends the dispatcher's loop.
  entry->closed->store(true);
  {
    // On the dispatcher itself (a notification handler closing its own
    // entry) the join detaches.
    std::lock_guard guard(entry->dispatcher_lock);
    entry->dispatcher.join();
  }
  std::lock_guard guard(registry_lock_);
  auto found = registry_.find(key);
  // Another thread may have removed this entry and a new one may stand under the key; comparing
  // the pointers leaves the newcomer and its subscriptions alone.
  if (found != registry_.end() && found->second == entry) {
    forget_key(key);
    registry_.erase(found);
  }
  return ok_status();
}

Status McpRuntime::close_key(const std::string& key) {
  std::shared_ptr<ManagedConnection> entry;
  {
    std::lock_guard guard(registry_lock_);
    auto found = registry_.find(key);
    if (found == registry_.end()) {
      forget_key(key);
      return ok_status();
    }
    // Set before close_entry waits for the entry lock, so that a call holding the lock sees the
    // cancel and gives it up.
    found->second->closed->store(true);
    entry = found->second;
  }
  return close_entry(key, entry);
}

// Marks all entries closed first, so their calls wind down together, then closes them one by one
// from a copy. The copy is needed because close_entry takes the registry lock and erases from the
// map.
void McpRuntime::drop_all_connections() {
  std::vector<std::pair<std::string, std::shared_ptr<ManagedConnection>>> entries;
  {
    std::lock_guard guard(registry_lock_);
    for (auto& [key, entry] : registry_) {
      entry->closed->store(true);
      entries.emplace_back(key, entry);
    }
  }
  for (auto& [key, entry] : entries) (void)close_entry(key, entry);
}

size_t McpRuntime::entry_count() {
  std::lock_guard guard(registry_lock_);
  return registry_.size();
}

// Reads back the first string of a key made by key_text: ["s1","/a/mcp.json","db"] gives s1. Text
// of another form gives an empty string.
std::string scope_of_key(const std::string& key) {
  auto parsed = json::parse(key);
  if (parsed && parsed->is_array() && !parsed->empty() && (*parsed)[0].is_string()) {
    return (*parsed)[0].get<std::string>();
  }
  return {};
}

}  // namespace qel::mcp
