#pragma once
// The process-wide MCP runtime: the registry of managed connections (one
// per connection key, at most 64), the resource subscriptions and the queue
// of resource updates, and the actions of the managed tools.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/mcp/channel.hpp"
#include "qel/mcp/config.hpp"
#include "qel/mcp/control.hpp"
#include "qel/mcp/handshake.hpp"
#include "qel/mcp/transport.hpp"
#include "qel/platform/thread.hpp"

namespace qel::mcp {

inline constexpr size_t kRegistryLimit = 64;

// The session scope key and base directory of one tool call.
struct CallContext {
  std::string scope;
  std::string base_directory;
};

struct McpTarget {
  std::string key;  // ["scope","location","name"]
  std::string label;
  McpServerConfig entry;
  uint64_t timeout = 60;
};

struct LiveConnection {
  std::unique_ptr<Transport> transport;
  InitializeInfo info;
  uint64_t next_id = 2;
  bool broken = false;
};

struct ManagedConnection {
  Sender<Value> notifications;
  SharedFlag closed = std::make_shared<std::atomic<bool>>(false);
  std::mutex lock;  // the entry lock, over the two members below
  std::optional<LiveConnection> live;
  std::optional<McpServerConfig> server;
  std::mutex dispatcher_lock;
  platform::Thread dispatcher;
};

struct SubscriptionToken {
  std::atomic<uint64_t> updates{0};
};

struct ResourceUpdate {
  std::string scope;
  std::string key;
  std::string uri;
  std::string text;
  std::shared_ptr<SubscriptionToken> token;
  uint64_t seq = 0;
};

class McpRuntime;

struct UpdateBatch {
  std::vector<ResourceUpdate> updates;
  std::weak_ptr<McpRuntime> runtime;
};

// An entry held under its lock for one action, with the flags its requests
// run under (the call's flag and the entry's closed flag).
struct Lease {
  std::shared_ptr<ManagedConnection> entry;
  std::unique_lock<std::mutex> lock;
  CancelFlags flags;
  bool was_live = false;  // the connection existed before this acquire
  LiveConnection& live() { return *entry->live; }
};

class McpRuntime : public std::enable_shared_from_this<McpRuntime> {
 public:
  explicit McpRuntime(ClientInfo client) : client_(std::move(client)) {}
  ~McpRuntime();

  const ClientInfo& client() const { return client_; }

  Result<McpTarget> resolve_target(const CallContext& context, const Value& arguments);
  Result<Lease> acquire(const McpTarget& target, const CancelFlags& cancel,
                        const std::optional<std::string>& skip_uri = std::nullopt);
  void release(Lease& lease);
  Status close_key(const std::string& key);
  void drop_all_connections();

  // Subscriptions and updates.
  std::shared_ptr<SubscriptionToken> lookup_subscription(const std::string& key,
                                                         const std::string& uri);
  Result<Value> subscribe_resource(const McpTarget& target, const std::string& uri,
                                   const CancelFlags& cancel);
  Result<Value> unsubscribe_resource(const McpTarget& target, const std::string& uri,
                                     const CancelFlags& cancel, bool& removed);
  void forget_key(const std::string& key);
  void remove_subscription(const std::string& key, const std::string& uri,
                           const std::shared_ptr<SubscriptionToken>& expected);
  void handle_server_notification(const std::string& key, const Value& message);
  UpdateBatch take_updates(const std::optional<std::string>& scope);
  static void requeue_updates(UpdateBatch batch);

  size_t entry_count();

 private:
  Status restore_subscriptions(const std::string& key, LiveConnection& live,
                               const CancelFlags& flags, const std::optional<std::string>& skip);
  Status close_entry(const std::string& key, const std::shared_ptr<ManagedConnection>& entry);
  Result<std::string> read_resource(const std::string& key, const std::string& uri);
  Result<LiveConnection> open_connection(const McpServerConfig& server, uint64_t timeout,
                                         const CancelFlags& flags, const Sender<Value>& sink);

  ClientInfo client_;
  std::mutex registry_lock_;
  std::map<std::string, std::shared_ptr<ManagedConnection>> registry_;
  std::mutex subscriptions_lock_;
  std::map<std::string, std::map<std::string, std::shared_ptr<SubscriptionToken>>> subscriptions_;
  std::mutex updates_lock_;
  std::deque<ResourceUpdate> updates_;
};

// `result_as_text`: as Request::result_as_text.
Result<Response> connection_request(LiveConnection& live, const std::string& method, Value params,
                                    const CancelFlags& flags, bool result_as_text = false);

// Waits for the entry lock in slices of at most 10 ms.
Result<std::unique_lock<std::mutex>> lock_entry(ManagedConnection& entry,
                                                const RequestControl& control);

Result<std::vector<Tool>> discover_tools(LiveConnection& live, const CancelFlags& flags);
std::string flatten_resource_contents(const Value& result);
std::string scope_of_key(const std::string& key);

// The managed tools' actions.
Result<Value> run_mcp_call(McpRuntime& runtime, const CallContext& context, const Value& arguments,
                           const CancelFlags& cancel);
// The form of a text an action writes: JSON text, or that text as the
// contents of a JSON string (each quote and backslash escaped, as the text
// item of a tool result holds it).
enum class TextForm { kJson, kStringContents };

// Appends mcp_list's answer to `out`, in `form`: a listing of many tools is
// written once, from the text the server sent, without a tree in between.
// On failure `out` holds a part of the answer.
Status run_mcp_list(McpRuntime& runtime, const CallContext& context, const Value& arguments,
                    const CancelFlags& cancel, TextForm form, std::string& out);
Result<Value> run_mcp_resource(McpRuntime& runtime, const CallContext& context,
                               const Value& arguments, const CancelFlags& cancel);

}  // namespace qel::mcp
