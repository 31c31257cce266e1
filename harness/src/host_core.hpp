#pragma once
// Everything one Host knows, shared between the Host object and the
// functions of its tables, which reach it through their slot's binding
// (table_slots.hpp). Shared ownership keeps it alive while a plug-in thread
// is still inside one of those functions when the Host goes away.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "buffer_ledger.hpp"
#include "provider_slots.hpp"
#include "qel/harness/host.hpp"
#include "qel/sdk/abi.hpp"
#include "registration_store.hpp"
#include "service_table.hpp"

namespace qel::harness::detail {

struct ToolEntry {
  std::string name;
  std::string plugin;
  size_t slot = 0;  // the table it was registered through: its per-call functions come from there
  abi::QelToolStartFn start = nullptr;
  abi::QelToolPollFn poll = nullptr;
  abi::QelToolCancelFn cancel = nullptr;
  abi::QelToolReleaseFn release = nullptr;
  abi::QelFreeFn free_result = nullptr;
};

struct CommandEntry {
  std::string name;
  abi::QelCommandHandler handler = nullptr;
  std::string plugin;
};

struct Subscription {
  uint32_t kind = 0;
  abi::QelEventHandler handler = nullptr;
  void* user = nullptr;
  std::string plugin;
};

struct PromptHookEntry {
  abi::QelPromptHookHandler handler = nullptr;
  abi::QelFreeFn free_result = nullptr;
  void* ctx = nullptr;
  std::string plugin;
};

// Where one tool call's progress texts land, and what tells a call made
// for it after its release from one made while the host is still inside
// it. Its polls carry its id as update_ctx rather than its address: a sink
// goes some time after its call was released, and a progress text that
// comes later still finds no dangling context, only an id the core no
// longer knows.
struct UpdateSink {
  uint64_t id = 0;
  std::string tool;
  uint64_t token = 0;
  abi::QelFreeFn free_result = nullptr;
  uint64_t runtime_handle = 0;  // the runtimeHandle of its __qel; 0 when it had none
  std::atomic<int> polls{0};    // its polls the host is inside now
  std::atomic<bool> released{false};
  std::mutex mutex;
  std::vector<std::string> texts;
  // Told of each text as it comes, under `mutex`, while a caller listens.
  std::function<void(const std::string&)> listener;

  // Released, and no poll of it running: nothing may reach the host for it.
  bool over() const { return released.load() && polls.load() == 0; }
  std::string name() const { return "call " + std::to_string(token) + " of tool " + tool; }
};

class HostCore final : public ProviderHostLink {
 public:
  explicit HostCore(HostOptions host_options);

  const HostOptions options;
  SessionBranches sessions;
  const ServiceTable services;
  BufferLedger ledger;
  const std::shared_ptr<ProviderSide> provider_side;
  ProviderSlots& providers;  // the provider side, as its slots

  // The next scripted reply for the action code, taken from its queue.
  std::optional<ActionReply> next_scripted_reply(uint32_t action);

  // The status the host answers for this call of a table function, when one is configured.
  std::optional<uint32_t> slot_status(const std::string& function);
  void add_registration(Registration registration) override;
  const RegistrationStore& registrations() const { return registrations_; }

  void add_tool(ToolEntry tool);
  std::optional<ToolEntry> tool(const std::string& name) const;
  void add_command(CommandEntry command);
  std::optional<CommandEntry> command(const std::string& name) const;
  void add_subscription(Subscription subscription);
  std::vector<Subscription> subscriptions(uint32_t kind) const;
  void add_prompt_hook(PromptHookEntry hook);
  std::optional<PromptHookEntry> prompt_hook() const;

  void add_breach(std::string text) override;
  std::string copy_text(const abi::HostStr* record, const std::string& what) override;
  abi::HostStr lend_text(const std::string& text, const std::string& what) override;
  void lent_text_returned(const abi::HostStr& text) override;
  std::vector<std::string> recorded_breaches() const;
  void add_action(ActionRecord record);
  std::vector<ActionRecord> actions() const;

  // The sink of a call, made on first use.
  std::shared_ptr<UpdateSink> update_sink(const std::string& tool, uint64_t token,
                                          abi::QelFreeFn free_result);
  // A call with this runtimeHandle (not 0) in its __qel is being started:
  // the handle is live from before its start callback runs. Then either
  // the call's sink carries it, or (no call came of it) it is let go.
  void hold_handle(uint64_t runtime_handle);
  void carry_handle(const std::shared_ptr<UpdateSink>& sink, uint64_t runtime_handle);
  void let_go_handle(uint64_t runtime_handle);
  // When `ctx` is the runtimeHandle of released calls only, none of them
  // inside a poll: the latest of them.
  std::shared_ptr<UpdateSink> released_call_of(const void* ctx) const;
  // The sink an update_ctx names; null once it is gone.
  std::shared_ptr<UpdateSink> sink_by_id(uint64_t id) const;
  // The call was released: its sink goes once kKeptSinks later calls were released.
  void retire_sink(const std::string& tool, uint64_t token);
  static constexpr size_t kKeptSinks = 1024;

  uint64_t next_runtime_handle() { return next_runtime_handle_.fetch_add(1); }
  uint64_t next_call_number() { return next_call_number_.fetch_add(1); }

  void* runtime_ctx() { return this; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> slot_calls_;
  std::map<uint32_t, size_t> scripted_taken_;
  RegistrationStore registrations_;
  std::map<std::string, ToolEntry> tools_;
  std::map<std::string, CommandEntry> commands_;
  std::vector<Subscription> subscriptions_;
  std::vector<PromptHookEntry> prompt_hooks_;
  std::vector<std::string> breaches_;
  std::vector<ActionRecord> actions_;
  std::map<std::pair<std::string, uint64_t>, std::shared_ptr<UpdateSink>> sinks_;
  std::map<uint64_t, std::shared_ptr<UpdateSink>> sinks_by_id_;
  std::deque<uint64_t> retired_sinks_;  // oldest first
  // Per runtimeHandle: how many calls that carry it are not released yet,
  // and the latest one released. Goes with that call's sink.
  struct HandleUse {
    size_t live = 0;
    std::shared_ptr<UpdateSink> last_released;
  };
  std::map<uint64_t, HandleUse> handles_;
  uint64_t next_sink_id_ = 1;
  std::atomic<uint64_t> next_runtime_handle_{1};
  std::atomic<uint64_t> next_call_number_{1};
};

// The whole table of one slot as this host offers it, minus the slots the options null.
abi::HostTable make_host_table(uint32_t abi_version, uint32_t table_size,
                               const std::set<std::string>& null_slots, size_t slot,
                               void* runtime_ctx);

}  // namespace qel::harness::detail
