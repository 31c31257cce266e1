#pragma once
// Everything one Host knows, shared between the Host object and the plain C
// functions of its table, which find it through the process-wide active
// pointer. Shared ownership keeps it alive while a plug-in thread is still
// inside one of those functions when the Host goes away.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "action_service.hpp"
#include "buffer_ledger.hpp"
#include "qel/harness/host.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::harness::detail {

struct ToolEntry {
  std::string name;
  std::string plugin;
  abi::QelToolStartFn start = nullptr;
  abi::QelToolPollFn poll = nullptr;
  abi::QelToolCancelFn cancel = nullptr;
  abi::QelToolReleaseFn release = nullptr;
  abi::QelFreeFn free_result = nullptr;
};

struct CommandEntry {
  std::string name;
  abi::QelCommandHandler handler = nullptr;
};

struct Subscription {
  uint32_t kind = 0;
  abi::QelEventHandler handler = nullptr;
  void* user = nullptr;
};

struct PromptHookEntry {
  abi::QelPromptHookHandler handler = nullptr;
  abi::QelFreeFn free_result = nullptr;
  void* ctx = nullptr;
};

// The update_ctx of one tool call's polls: progress texts land here. Sinks
// live as long as the core, so a late progress call never finds a dangling
// context.
struct UpdateSink {
  std::string tool;
  abi::QelFreeFn free_result = nullptr;
  std::mutex mutex;
  std::vector<std::string> texts;
};

class HostCore {
 public:
  explicit HostCore(HostOptions host_options);

  const HostOptions options;
  ActionService service;
  BufferLedger ledger;

  // The status the host answers for this call of a registration function.
  uint32_t registration_status(const std::string& function);
  void add_registration(Registration registration);
  const std::vector<Registration>& registrations() const { return registrations_; }

  void add_tool(ToolEntry tool);
  std::optional<ToolEntry> tool(const std::string& name) const;
  void add_command(CommandEntry command);
  std::optional<CommandEntry> command(const std::string& name) const;
  void add_subscription(Subscription subscription);
  std::vector<Subscription> subscriptions(uint32_t kind) const;
  void add_prompt_hook(PromptHookEntry hook);
  std::optional<PromptHookEntry> prompt_hook() const;

  void set_loading_plugin(std::string path);
  std::string loading_plugin() const;

  void add_breach(std::string text);
  std::vector<std::string> recorded_breaches() const;
  void add_action(ActionRecord record);
  std::vector<ActionRecord> actions() const;

  UpdateSink& update_sink(const std::string& tool, uint64_t token, abi::QelFreeFn free_result);

  uint64_t next_runtime_handle() { return next_runtime_handle_.fetch_add(1); }
  uint64_t next_call_number() { return next_call_number_.fetch_add(1); }

  void* runtime_ctx() { return this; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> registration_calls_;
  std::vector<Registration> registrations_;
  std::map<std::string, ToolEntry> tools_;
  std::map<std::string, CommandEntry> commands_;
  std::vector<Subscription> subscriptions_;
  std::vector<PromptHookEntry> prompt_hooks_;
  std::string loading_plugin_;
  std::vector<std::string> breaches_;
  std::vector<ActionRecord> actions_;
  std::map<std::pair<std::string, uint64_t>, std::unique_ptr<UpdateSink>> sinks_;
  std::atomic<uint64_t> next_runtime_handle_{1};
  std::atomic<uint64_t> next_call_number_{1};
};

// The host whose table functions are live; null when no Host exists.
std::shared_ptr<HostCore> active_core();
// Makes `core` the active host; refused with std::logic_error while another is.
void activate(std::shared_ptr<HostCore> core);
void deactivate(const HostCore* core);

// The whole table as this host offers it, minus the slots the options null.
abi::HostTable make_host_table(const HostOptions& options, void* runtime_ctx);

// The free function handed to start for the argument text.
abi::QelFreeFn argument_free_function();
// The progress sink handed to poll.
abi::QelUpdateFn update_function();

}  // namespace qel::harness::detail
