/*
 * Keeps the state one host shares with its tables: what plug-ins registered, the actions and
 * breaches recorded, and the tool calls whose progress texts may still arrive. One non-recursive
 * mutex guards the containers, except the registration store and the ledger, which are used
 * without it; lookups return copies or shared pointers that stay usable after the lock is gone. A
 * runtime handle is held before a call starts, then either carried by the call's sink until that
 * is retired, or let go.
 */
#include "host_core.hpp"

#include "slot_serving.hpp"

namespace qel::harness::detail {

// Members initialise in declaration order, so options has taken over host_options before sessions
// and services read it; host_options itself is already moved from by then.
HostCore::HostCore(HostOptions host_options)
    : options(std::move(host_options)),
      sessions(options.session_id),
      services(options, sessions),
      provider_side(make_provider_side()),
      providers(slots_of(*provider_side)) {}

// The options are const, so the queue is found without the lock; only the count of replies taken
// needs it. With two replies queued, the first two calls return indexes 0 and 1, and the third
// finds taken at 2 and gets nothing.
std::optional<ActionReply> HostCore::next_scripted_reply(uint32_t action) {
  auto queue = options.scripted_replies.find(action);
  if (queue == options.scripted_replies.end()) return std::nullopt;
  std::lock_guard lock(mutex_);
  size_t& taken = scripted_taken_[action];
  if (taken >= queue->second.size()) return std::nullopt;
  return queue->second[taken++];
}

std::optional<uint32_t> HostCore::slot_status(const std::string& function) {
  std::lock_guard lock(mutex_);
  // Counted from 1 on every query, configured or not. A status set for "subscribe#2" answers the
  // second call alone and wins over a plain "subscribe" entry.
  const int call = ++slot_calls_[function];
  const auto& statuses = options.registration_status;
  if (auto nth = statuses.find(function + "#" + std::to_string(call)); nth != statuses.end())
    return nth->second;
  if (auto every = statuses.find(function); every != statuses.end()) return every->second;
  return std::nullopt;
}

// Must run without mutex_ held, because add_breach locks it.
void HostCore::add_registration(Registration registration) {
  if (!registrations_.append(std::move(registration)))
    add_breach("more registrations than this host can keep");
}

void HostCore::add_tool(ToolEntry tool) {
  std::lock_guard lock(mutex_);
  // The first plug-in to claim a name keeps it, as a host would refuse a clash.
  tools_.emplace(tool.name, std::move(tool));
}

std::optional<ToolEntry> HostCore::tool(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return it->second;
}

void HostCore::add_command(CommandEntry command) {
  std::lock_guard lock(mutex_);
  commands_.emplace(command.name, std::move(command));
}

std::optional<CommandEntry> HostCore::command(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  return it->second;
}

void HostCore::add_subscription(Subscription subscription) {
  std::lock_guard lock(mutex_);
  subscriptions_.push_back(subscription);
}

std::vector<Subscription> HostCore::subscriptions(uint32_t kind) const {
  std::lock_guard lock(mutex_);
  // Copies in registration order, so a caller can run the handlers with the mutex free; a handler
  // that subscribes again needs that lock.
  std::vector<Subscription> out;
  for (const Subscription& s : subscriptions_)
    if (s.kind == kind) out.push_back(s);
  return out;
}

void HostCore::add_prompt_hook(PromptHookEntry hook) {
  std::lock_guard lock(mutex_);
  prompt_hooks_.push_back(hook);
}

std::optional<PromptHookEntry> HostCore::prompt_hook() const {
  std::lock_guard lock(mutex_);
  if (prompt_hooks_.empty()) return std::nullopt;
  // Later hooks are stored too, but the first one registered is the one returned.
  return prompt_hooks_.front();
}

void HostCore::add_breach(std::string text) {
  std::lock_guard lock(mutex_);
  breaches_.push_back(std::move(text));
}

std::string HostCore::copy_text(const abi::HostStr* record, const std::string& what) {
  return detail::copy_text(*this, record, what);
}

abi::HostStr HostCore::lend_text(const std::string& text, const std::string& what) {
  return ledger.hand_out(text, what, BufferUse::Borrowed);
}

void HostCore::lent_text_returned(const abi::HostStr& text) {
  ledger.call_returned(text);
}

std::vector<std::string> HostCore::recorded_breaches() const {
  std::lock_guard lock(mutex_);
  return breaches_;
}

void HostCore::add_action(ActionRecord record) {
  std::lock_guard lock(mutex_);
  actions_.push_back(std::move(record));
}

std::vector<ActionRecord> HostCore::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

std::shared_ptr<UpdateSink> HostCore::update_sink(const std::string& tool, uint64_t token,
                                                  abi::QelFreeFn free_result) {
  std::lock_guard lock(mutex_);
  // The lookup inserts a null entry for an unknown call, which the block below fills. For a known
  // call free_result is ignored: the sink keeps the one it was made with. Ids start at 1, so an id
  // passed as a pointer is never null.
  auto& sink = sinks_[{tool, token}];
  if (!sink) {
    sink = std::make_shared<UpdateSink>();
    sink->id = next_sink_id_++;
    sink->tool = tool;
    sink->token = token;
    sink->free_result = free_result;
    sinks_by_id_[sink->id] = sink;
  }
  return sink;
}

std::shared_ptr<UpdateSink> HostCore::sink_by_id(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = sinks_by_id_.find(id);
  return it == sinks_by_id_.end() ? nullptr : it->second;
}

void HostCore::hold_handle(uint64_t runtime_handle) {
  std::lock_guard lock(mutex_);
  ++handles_[runtime_handle].live;
}

// Leaves the live count alone: the one taken by hold_handle now belongs to the sink, and
// retire_sink gives it back.
void HostCore::carry_handle(const std::shared_ptr<UpdateSink>& sink, uint64_t runtime_handle) {
  std::lock_guard lock(mutex_);
  sink->runtime_handle = runtime_handle;
}

void HostCore::let_go_handle(uint64_t runtime_handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(runtime_handle);
  if (it == handles_.end()) return;
  if (it->second.live != 0) --it->second.live;
  // An entry with a released call stays, since released_call_of still has to find it.
  if (it->second.live == 0 && !it->second.last_released) handles_.erase(it);
}

std::shared_ptr<UpdateSink> HostCore::released_call_of(const void* ctx) const {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(reinterpret_cast<uintptr_t>(ctx));
  // With two calls on handle 7 and one released, live is 1 and the handle is still good; only
  // after the second release can a call be reported.
  if (it == handles_.end() || it->second.live != 0 || !it->second.last_released) return nullptr;
  return it->second.last_released->over() ? it->second.last_released : nullptr;
}

void HostCore::retire_sink(const std::string& tool, uint64_t token) {
  std::lock_guard lock(mutex_);
  auto it = sinks_.find({tool, token});
  // A second release of the same call ends here, so its handle is not counted down twice.
  if (it == sinks_.end()) return;
  const std::shared_ptr<UpdateSink> sink = it->second;
  sink->released = true;
  if (sink->runtime_handle != 0) {
    HandleUse& use = handles_[sink->runtime_handle];
    if (use.live != 0) --use.live;
    use.last_released = sink;
  }
  retired_sinks_.push_back(sink->id);
  sinks_.erase(it);
  // The 1025th retired sink pushes out the oldest one.
  while (retired_sinks_.size() > kKeptSinks) {
    auto gone = sinks_by_id_.find(retired_sinks_.front());
    if (gone != sinks_by_id_.end() && gone->second->runtime_handle != 0) {
      auto use = handles_.find(gone->second->runtime_handle);
      // A later release on the same handle has replaced last_released, and that newer call must
      // stay known.
      if (use != handles_.end() && use->second.last_released == gone->second) {
        use->second.last_released.reset();
        if (use->second.live == 0) handles_.erase(use);
      }
    }
    if (gone != sinks_by_id_.end()) sinks_by_id_.erase(gone);
    retired_sinks_.pop_front();
  }
}

}  // namespace qel::harness::detail
