#pragma once
// Runtime-action services of the stand-in host. Each service is a module: a
// name, the action codes it answers and a factory that makes one live
// instance per Host. The host keeps a table from action code to instance and
// asks it after the scripted replies and the override (host.hpp); a code no
// module claims is refused with "harness does not serve runtime action N".
//
// Adding a service (ToolProgram, ChildAgent, SideQuestion, ...) touches no
// part of the host: write harness/src/services/<name>.cpp with a function
// that returns its ServiceModule, list it in service_modules.cpp (or hand it
// to one Host through HostOptions::services), and read its settings from
// ServiceContext::settings, which a script fills from "host.services.<name>".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::harness {

using json::Value;
struct HostOptions;

// A scripted or served answer to one runtime action. `leave_reply_empty`
// leaves the reply record at {null, 0}.
struct ActionReply {
  uint32_t status = 0;
  std::string reply;
  bool leave_reply_empty = false;
};

// One runtime action as a service sees it; the views live for the call.
struct ActionCall {
  uint32_t action = 0;
  std::string_view request;  // the request text exactly as the plug-in sent it
  void* ctx = nullptr;
  std::string_view plugin;  // path of the plug-in whose table made the call
};

// The session branches of one host: an ordered list of entries per session
// id, one of them current. Safe to use from several threads. An entry is
// stored once and never changed: a read shares it, and a read by custom
// type goes through that type's own list, so it costs what it returns
// however long the branch has grown.
class SessionBranches {
 public:
  using Entry = std::shared_ptr<const Value>;

  explicit SessionBranches(std::string first_session);

  std::string current() const;
  // Makes `session` current; its branch starts empty the first time.
  void switch_to(const std::string& session);
  Value entries() const;  // of the current session, a copy
  // Appends to the current session; the answer is the entry's 1-based place
  // in it. An entry {"type": "custom", "customType": T} is listed under T.
  size_t append(Value entry);

  // The current session's custom entries whose customType is one of
  // `types`, in branch order or newest first, at most `limit` of them.
  std::vector<Entry> custom_entries(const std::vector<std::string>& types, bool newest_first,
                                    size_t limit) const;
  // Every entry of the current session, in order.
  std::vector<Entry> all_entries() const;

 private:
  struct Branch {
    std::vector<Entry> entries;
    std::map<std::string, std::vector<size_t>> by_type;  // custom type -> places in entries
  };
  mutable std::mutex mutex_;
  std::string current_;
  std::map<std::string, Branch> branches_;
};

// What a service module is made with.
struct ServiceContext {
  const HostOptions& options;
  SessionBranches& sessions;
  const Value& settings;  // HostOptions::service_settings[module name], or null
};

class ActionService {
 public:
  virtual ~ActionService() = default;
  // Called from any thread, also for several calls at once.
  virtual ActionReply serve(const ActionCall& call) = 0;
};

struct ServiceModule {
  std::string name;
  std::vector<uint32_t> actions;
  std::function<std::unique_ptr<ActionService>(const ServiceContext&)> create;
};

// The modules every host starts with. A module listed later, or given in
// HostOptions::services, takes over the codes of an earlier one.
const std::vector<ServiceModule>& builtin_service_modules();

// Helpers for services: a JSON reply with status 0, a failure with a plain
// text, a failure whose reply is {"error": text}, and the request as JSON
// (an error text naming the action when it is not).
ActionReply json_reply(const Value& reply);
ActionReply text_failure(std::string text);
ActionReply json_failure(const std::string& text);
Result<Value> request_json(const ActionCall& call);

}  // namespace qel::harness
