#pragma once
// The stand-in host: loads plug-ins with dlopen, hands each its own ABI-4
// host table, records what they register, drives their callbacks and serves
// runtime actions from an in-memory session. It also checks the plug-ins'
// side of the ownership rules and reports every breach it sees.
//
// Several hosts may live in one process, each with any number of plug-ins.
// Every table a host hands out has functions of its own, so a call through
// it reaches that host and is recorded for that plug-in, whichever thread
// makes it. A call through the table of a host that has been destroyed is a
// late call: it is refused, written to stderr and kept in late_calls().
//
// Nothing here replaces the allocator: the command reply slot is pre-filled
// with a host-owned canary block that is checked after the handler returns.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel/harness/service.hpp"
#include "qel/json/json.hpp"
#include "qel/result.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::harness {

using json::Value;

// Consulted after the scripted replies and before the services; returning
// nothing lets the services answer.
using ActionOverride = std::function<std::optional<ActionReply>(
    uint32_t action, const std::string& request, void* ctx)>;

struct ActionRecord {
  uint32_t action = 0;
  std::string request;
  void* ctx = nullptr;
  uint32_t status = 0;
  std::string reply;
  std::string plugin;  // path of the plug-in whose table made the call
};

struct HostOptions {
  uint32_t abi_version = 4;
  uint32_t table_size = 168;
  // Slot names to leave null: "free_buffer", "register_tool", "register_command",
  // "register_shortcut", "register_flag", "subscribe", "runtime_action",
  // "register_prompt_hook" (and the provider slots by their names).
  std::set<std::string> null_slots;
  // A status the host answers from a table function instead of serving the
  // call: keyed by slot name for every call ("subscribe") or for the n-th
  // (1-based) call ("register_tool#2"). Any function slot may be named; for
  // "runtime_action" the reply is left at {null, 0}.
  std::map<std::string, uint32_t> registration_status;
  // Values served by GetCliFlag, by flag name.
  std::map<std::string, Value> flags;
  // UiDialog script: an array of steps, each {"op": "open"|"poll"|"cancel",
  // "status": u32 (default 0), "reply": any JSON or "replyText": raw text}.
  // Each UiDialog request consumes the next step whose op matches; with no
  // step left, "open" answers {"status":"open"}, "poll" {"status":"cancelled"}.
  Value dialog_script = Value::array();
  Value active_tools = Value::array();
  Value execution_context = Value::object();  // GetExecutionContext reply
  // A runtime action is answered by the first of: the slot status above, the
  // next scripted reply for its code, the override, the service module that
  // owns its code (service.hpp).
  std::map<uint32_t, std::vector<ActionReply>> scripted_replies;
  ActionOverride action_override;
  // Modules on top of the built-in ones; a later one takes over the codes of an earlier one.
  std::vector<ServiceModule> services;
  Value service_settings = Value::object();    // per module name, handed to its factory
  std::string session_id = "harness-session";  // the session the host starts in
  // Told of every runtime action once it was answered, on the thread that made it.
  std::function<void(const ActionRecord&)> on_action;
  // False: actions() stays empty and on_action alone hears of each action, so
  // a long run keeps no record of them (scripts run so).
  bool keep_actions = true;
};

// What one load hands its plug-in, where it differs from the host's options.
struct TableOptions {
  std::optional<uint32_t> abi_version;
  std::optional<uint32_t> table_size;
  std::optional<std::set<std::string>> null_slots;
  bool null_table = false;  // call the entry with a null pointer instead
};

struct Registration {
  std::string kind;  // "tool", "command", "shortcut", "flag", "subscribe", "prompt_hook"
  std::string name;  // tool/command/flag name, shortcut key; empty for others
  std::string description;
  std::string parameters;   // tool schema text
  uint32_t event_kind = 0;  // subscribe
  void* user = nullptr;     // subscribe user value / prompt hook ctx
  uint32_t status = 0;      // what the host answered
  std::string plugin;       // path of the plug-in that registered it
};

class Host;

namespace detail {
class RegistrationStore;
struct ProviderAccess;
// The provider side's way into a Host (src/provider_slots.hpp).
ProviderAccess provider_access(const Host& host);
}  // namespace detail

// The registrations a host had recorded when the list was asked for, in
// order. Entries never move: the list and references to its entries stay
// valid for the life of the Host, also while plug-in threads register more.
class RegistrationList {
 public:
  class iterator {
   public:
    using value_type = Registration;
    using difference_type = std::ptrdiff_t;
    using reference = const Registration&;
    using pointer = const Registration*;
    using iterator_category = std::forward_iterator_tag;
    iterator() = default;
    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    friend class RegistrationList;
    iterator(const RegistrationList* list, size_t index) : list_(list), index_(index) {}
    const RegistrationList* list_ = nullptr;
    size_t index_ = 0;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Registration& operator[](size_t index) const;
  // Like operator[], but an index past the end throws std::out_of_range.
  const Registration& at(size_t index) const;
  const Registration& front() const { return (*this)[0]; }
  const Registration& back() const { return (*this)[size_ - 1]; }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size_); }

 private:
  friend class Host;
  RegistrationList(const detail::RegistrationStore* store, size_t size)
      : store_(store), size_(size) {}
  const detail::RegistrationStore* store_;
  size_t size_;
};

struct PollOutcome {
  uint32_t status = 0;
  std::string text;
  std::vector<std::string> progress;  // texts the plug-in sent to on_update during this poll
};

struct ToolOutcome {
  uint64_t token = 0;
  uint32_t status = 0;  // final status (1 or 2); 0 when released while running
  std::string text;
  std::vector<PollOutcome> polls;  // every poll answer, in order
  bool released = false;           // release_now ended the call before a final status
};

// What the harness writes under __qel (it replaces anything the caller put
// there, so a model can never forge a runtimeHandle), and how a call is driven.
struct CallContext {
  std::string session_id;       // empty: the host's current session
  std::string cwd;              // empty: the harness's own working directory
  uint64_t runtime_handle = 0;  // 0: the harness picks a fresh non-zero handle
  std::string runtime_key = "harness-runtime-key";
  bool omit = false;    // send the arguments without any __qel
  std::string call_id;  // empty: the harness numbers its calls "call-1", "call-2", ...
  std::function<void(const PollOutcome&)> on_poll;  // when set, told of every poll as it comes
  std::function<void(uint64_t token)> on_start;     // told the token once start returned
  // Told of every progress text as the plug-in sends it, on the plug-in's thread.
  std::function<void(const std::string& text)> on_progress;
  // Asked before every poll: true releases the call at once and ends it.
  std::function<bool()> release_now;
  bool release_at_end = true;  // false leaves the token to the caller's release()
  // Wait between two polls once the first few came back running. Benchmarks
  // shorten it to what a host's event loop would wait.
  std::chrono::microseconds poll_pause{2000};
};

struct CommandOutcome {
  uint32_t result = 0;
  bool reply_written = false;
  std::string reply;
};

class Host {
 public:
  explicit Host(HostOptions options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // dlopen the plug-in and call qel_plugin_register with a table of its own
  // (or with a null table when `null_table`). The result is the entry's code;
  // a load failure is an error. The same library loaded twice is entered
  // twice, with a new table each time; it is never closed. A path without a
  // slash names a file in the working directory.
  Result<uint32_t> load(const std::string& path, bool null_table = false);
  Result<uint32_t> load(const std::string& path, const TableOptions& table);

  // Every registration so far, of every plug-in (`plugin` tells them apart).
  RegistrationList registrations() const;

  // One whole tool call: start with the arguments (and __qel), poll until a
  // final status (at most `max_polls` polls), hand each text back through the
  // plug-in's free_result, then release. Unknown tool: an error.
  Result<ToolOutcome> call_tool(const std::string& name, const Value& arguments,
                                const CallContext& context = {}, int max_polls = 100000);
  // The same with the argument text sent byte for byte (no __qel is added).
  Result<ToolOutcome> call_tool_raw(const std::string& name, const std::string& raw_arguments,
                                    const CallContext& context = {}, int max_polls = 100000);

  // The single steps, for tests that drive the protocol themselves. `raw`
  // arguments are passed byte for byte (no __qel is added); `pass_free`
  // false hands the plug-in a null free function.
  Result<uint64_t> start(const std::string& tool, const std::string& raw_arguments,
                         const std::string& call_id = "call-1", bool pass_free = true);
  Result<PollOutcome> poll(const std::string& tool, uint64_t token);
  Status cancel(const std::string& tool, uint64_t token);
  Status release(const std::string& tool, uint64_t token);

  // Runs a registered command with {"args": args} (or `raw_input` byte for byte).
  // The reply slot is pre-filled with a host record that the plug-in must
  // neither release nor write through; when the handler leaves it alone,
  // `reply_written` is false.
  // A written reply is the plug-in's exact-size malloc buffer, copied and
  // released with free().
  Result<CommandOutcome> run_command(const std::string& name, const std::string& args,
                                     bool with_reply_slot = true, void* ctx = nullptr);
  Result<CommandOutcome> run_command_raw(const std::string& name, const std::string& raw_input,
                                         bool with_reply_slot = true, void* ctx = nullptr);

  // Delivers one event to every handler subscribed to its kind, in
  // subscription order; returns each handler's result.
  std::vector<uint32_t> send_event(uint32_t kind, const std::string& a = "",
                                   const std::string& b = "", const std::string& c = "");
  std::vector<uint32_t> send_event(abi::EventKind kind, const std::string& a = "",
                                   const std::string& b = "", const std::string& c = "") {
    return send_event(static_cast<uint32_t>(kind), a, b, c);
  }

  // Calls the registered prompt hook; the reply text, or an error when none
  // is registered.
  Result<std::string> prompt_hook(const std::string& request);

  // Runtime actions the plug-ins asked for, in order.
  std::vector<ActionRecord> actions() const;

  // The in-memory branch of the current session: every AppendEntry request,
  // in order, as the entries GetSessionBranch serves
  // ({"type":"custom","customType",...,"data"} or {"type":"message","message":...}).
  Value session_entries() const;
  void append_session_entry(const Value& entry);
  // Makes `session` current (its branch starts empty the first time); later
  // calls carry it as their sessionId.
  void switch_session(const std::string& session);
  std::string session() const;
  // The tools GetActiveTools answers now.
  Value active_tools() const;

  // The context value handed out as runtime_ctx.
  void* runtime_ctx() const;

  // Ownership breaches seen so far, plus host buffers never given back.
  std::vector<std::string> breaches() const;

 private:
  friend detail::ProviderAccess detail::provider_access(const Host& host);
  struct State;
  std::unique_ptr<State> state_;
};

// Every late call of this process so far, oldest first: calls made through
// the table of a host that no longer exists.
std::vector<std::string> late_calls();

// For a program whose run is over and whose outcome is written: from now
// on a late call, once reported, flushes the output and ends the process
// at once with `code` (a plug-in thread may still call after the run's
// hosts are gone). Answers how many late calls came before; calls that
// race with this one are in that count or end the process, never neither.
size_t end_process_on_late_call(int code);

// For a program that runs plug-ins (qel-harness): from now on a plug-in
// that ends the process is told on standard error, naming it and the entry
// it was inside (its load, qel_plugin_register, the poll of a tool, ...):
// an exit() then ends the process with 1 whatever its code, since a
// plug-in's exit is no success of the run; a crash (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, a stack overflow included) goes on to the
// handling there was before. Installed once per process.
void report_plugin_process_end();
// The run is over: the program's own exit that follows is not reported,
// but a crash during it (a plug-in's global destructors) still is, naming
// the plug-in whose code crashed.
void end_plugin_process_watch();

// Opens a plug-in file as load() does (the same rules for a path without a
// slash) and checks that it exports qel_plugin_register, without entering
// it; the error is the loader's reason. The file stays open.
Status check_plugin_file(const std::string& path);

}  // namespace qel::harness
