// Tool calls as the host makes them: start with the invocation context,
// poll until final, cancel, release, and the whole call in one step.
#include <chrono>
#include <filesystem>
#include <thread>

#include "host_state.hpp"
#include "inside_entry.hpp"
#include "plugin_text.hpp"
#include "qel/json/member.hpp"
#include "table_slots.hpp"

namespace qel::harness {
namespace {

// Polls that come back at once cost nothing; after these the loop backs off.
constexpr int kBusyPolls = 8;

// The error-code overload keeps a failed lookup, as when the directory was removed, from throwing;
// the context then carries an empty cwd.
std::string working_directory() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::string() : cwd.string();
}

// Each field falls back on its own: an empty session id takes the host's current session, an empty
// cwd the process's. The runtime key has no fallback and goes out even when empty.
Value invocation_context(detail::HostCore& core, const CallContext& context) {
  // 0 stands for "not given", the same reading runtime_handle_in has of it, so a caller cannot ask
  // for handle 0.
  const uint64_t handle =
      context.runtime_handle != 0 ? context.runtime_handle : core.next_runtime_handle();
  return Value{
      {"sessionId", context.session_id.empty() ? core.sessions.current() : context.session_id},
      {"cwd", context.cwd.empty() ? working_directory() : context.cwd},
      {"runtimeHandle", handle},
      {"runtimeKey", context.runtime_key}};
}

// The runtimeHandle the arguments' __qel gives the call (0: none), so that
// a runtime action made with it after the call's release is seen.
uint64_t runtime_handle_in(const std::string& raw_arguments) {
  // Arguments that don't parse are no error here: they count as carrying no handle, and start
  // still passes the raw text to the plug-in.
  auto parsed = json::parse(raw_arguments);
  if (!parsed) return 0;
  const json::Value* context = json::object_member(*parsed, "__qel");
  return context != nullptr ? json::unsigned_member(*context, "runtimeHandle").value_or(0) : 0;
}

// Counts one poll of a call as running, so that what the plug-in sends for
// the call during it is never taken for a call after its release.
class InsidePoll {
 public:
  explicit InsidePoll(std::shared_ptr<detail::UpdateSink> sink) : sink_(std::move(sink)) {
    ++sink_->polls;
  }
  ~InsidePoll() { --sink_->polls; }
  InsidePoll(const InsidePoll&) = delete;
  InsidePoll& operator=(const InsidePoll&) = delete;

 private:
  // Shared ownership, so the counter outlives the poll even if the core drops its own share
  // meanwhile.
  std::shared_ptr<detail::UpdateSink> sink_;
};

bool is_final(uint32_t status) {
  return status == abi::kPollDone || status == abi::kPollFailed;
}

}  // namespace

// A token of 0 is recorded as a breach but still returned as a success; call_tool_raw is what
// turns it into an error.
Result<uint64_t> Host::start(const std::string& tool, const std::string& raw_arguments,
                             const std::string& call_id, bool pass_free) {
  detail::HostCore& core = *state_->core;
  auto entry = core.tool(tool);
  if (!entry) return fail("unknown tool " + tool);
  if (entry->start == nullptr) return fail("tool " + tool + " registered no start callback");

  const uint64_t runtime_handle = runtime_handle_in(raw_arguments);
  // Held before the plug-in runs, since start may already use the handle. Afterwards the hold
  // either passes to the call's sink or, when token 0 means there is no call, is let go.
  if (runtime_handle != 0) core.hold_handle(runtime_handle);
  const std::string of_call = " of tool " + tool + " (call " + call_id + ")";
  abi::HostStr id = core.ledger.hand_out(call_id, "call id" + of_call, detail::BufferUse::Borrowed);
  abi::HostStr arguments = core.ledger.hand_out(
      raw_arguments, "arguments" + of_call,
      pass_free ? detail::BufferUse::ArgumentFree : detail::BufferUse::Borrowed);
  uint64_t token = 0;
  {
    // The inner scope ends the entry as soon as the plug-in returns, before the ledger and breach
    // work below.
    const detail::InsideEntry inside(entry->plugin, "the start of tool", &entry->name);
    token = entry->start(&id, &arguments,
                         pass_free ? detail::slot_functions(entry->slot).free_arguments : nullptr);
  }
  core.ledger.call_returned(id);
  core.ledger.call_returned(arguments);
  if (token == 0) core.add_breach("start of tool " + tool + " returned token 0");
  if (runtime_handle != 0) {
    if (token != 0)
      core.carry_handle(core.update_sink(tool, token, entry->free_result), runtime_handle);
    else
      core.let_go_handle(runtime_handle);
  }
  return token;
}

Result<PollOutcome> Host::poll(const std::string& tool, uint64_t token) {
  detail::HostCore& core = *state_->core;
  auto entry = core.tool(tool);
  if (!entry) return fail("unknown tool " + tool);
  if (entry->poll == nullptr) return fail("tool " + tool + " registered no poll callback");

  std::shared_ptr<detail::UpdateSink> sink = core.update_sink(tool, token, entry->free_result);
  // The plug-in gets the sink's id dressed as a pointer, not an address, so a context it keeps too
  // long is a stale number and not a dangling pointer.
  void* update_ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(sink->id));
  abi::PollResult answer;
  {
    // Declared before the entry and so destroyed after it: the poll count covers the plug-in's
    // whole stay.
    const InsidePoll inside(sink);
    const detail::InsideEntry entered(entry->plugin, "the poll of tool", &entry->name);
    answer = entry->poll(token, detail::slot_functions(entry->slot).on_update, update_ctx);
  }

  PollOutcome outcome;
  outcome.status = answer.status;
  // An unknown status, such as 3, is noted as a breach and still handed to the caller, with its
  // text read and freed like any other.
  if (answer.status > abi::kPollFailed)
    core.add_breach("poll of tool " + tool + " answered status " + std::to_string(answer.status));
  // The text must be taken out before free_result below gives the buffer back to the plug-in.
  detail::PluginText text =
      detail::read_plugin_text(&answer.text, "poll text of tool " + tool + " (status " +
                                                 std::to_string(answer.status) + ")");
  if (text.fault) core.add_breach(*text.fault);
  outcome.text = std::move(text.text);
  if (entry->free_result != nullptr) {
    const detail::InsideEntry entered(entry->plugin, "the free_result of tool", &entry->name);
    entry->free_result(&answer.text);
  }

  // The texts are drained under the sink's mutex, so progress gathered up to here goes out with
  // this poll and the next one starts from an empty list.
  std::lock_guard lock(sink->mutex);
  outcome.progress = std::move(sink->texts);
  sink->texts.clear();
  return outcome;
}

// Cancelling does not end the token's life: the sink stays, and the caller still owes a release.
Status Host::cancel(const std::string& tool, uint64_t token) {
  auto entry = state_->core->tool(tool);
  if (!entry) return fail("unknown tool " + tool);
  if (entry->cancel == nullptr) return fail("tool " + tool + " registered no cancel callback");
  const detail::InsideEntry inside(entry->plugin, "the cancel of tool", &entry->name);
  entry->cancel(token);
  return ok_status();
}

Status Host::release(const std::string& tool, uint64_t token) {
  auto entry = state_->core->tool(tool);
  if (!entry) return fail("unknown tool " + tool);
  if (entry->release == nullptr) return fail("tool " + tool + " registered no release callback");
  {
    const detail::InsideEntry inside(entry->plugin, "the release of tool", &entry->name);
    entry->release(token);
  }
  // Retired only after the plug-in's release has returned, so the sink is still there while that
  // callback runs.
  state_->core->retire_sink(tool, token);
  return ok_status();
}

Result<ToolOutcome> Host::call_tool(const std::string& name, const Value& arguments,
                                    const CallContext& context, int max_polls) {
  // A copy, so the caller's arguments stay untouched. Arguments that are not an object are sent as
  // they are, without a context.
  Value sent = arguments;
  if (sent.is_object()) {
    // Whatever the model wrote under __qel is dropped: only the host may say who is calling.
    sent.erase("__qel");
    if (!context.omit) sent["__qel"] = invocation_context(*state_->core, context);
  }
  return call_tool_raw(name, json::write(sent), context, max_polls);
}

// Sends the text unchanged: the context supplies only the call id, callbacks and pacing here, and
// no __qel is added.
Result<ToolOutcome> Host::call_tool_raw(const std::string& name, const std::string& raw_arguments,
                                        const CallContext& context, int max_polls) {
  detail::HostCore& core = *state_->core;
  const std::string call_id =
      context.call_id.empty() ? "call-" + std::to_string(core.next_call_number()) : context.call_id;
  auto token = start(name, raw_arguments, call_id);
  if (!token) return std::move(token).take_error();
  if (*token == 0) return fail("tool " + name + " returned token 0 from start");
  if (context.on_start) context.on_start(*token);

  // Progress reaches the caller as it comes for as long as the call is driven here.
  std::shared_ptr<detail::UpdateSink> listened;
  if (context.on_progress) {
    if (auto entry = core.tool(name)) {
      listened = core.update_sink(name, *token, entry->free_result);
      std::lock_guard lock(listened->mutex);
      listened->listener = context.on_progress;
    }
  }
  // Once this returns no listener call is in flight: the sink calls it under its mutex.
  struct StopListening {
    // Its own share keeps the mutex valid for the destructor, which runs after release has retired
    // the sink.
    std::shared_ptr<detail::UpdateSink> sink;
    ~StopListening() {
      if (sink == nullptr) return;
      std::lock_guard lock(sink->mutex);
      sink->listener = nullptr;
    }
  } stop_listening{listened};

  // Only a call that reached a final status may be kept open by release_at_end; the other exits
  // after a valid token release it regardless.
  auto release_unless_kept = [&]() -> Status {
    return context.release_at_end ? release(name, *token) : ok_status();
  };
  ToolOutcome outcome;
  outcome.token = *token;
  for (int polls = 0;; ++polls) {
    // Asked before every poll, the first included, so a call can be released without ever being
    // polled; its outcome then has only the token and the released mark set.
    if (context.release_now && context.release_now()) {
      if (auto released = release(name, *token); !released) return std::move(released).take_error();
      outcome.released = true;
      return outcome;
    }
    // With max_polls 3, polls 0, 1 and 2 are made and the fourth round gives up. Cancel comes
    // before release, while the token is still valid, and neither result replaces the error
    // reported.
    if (polls >= max_polls) {
      (void)cancel(name, *token);
      (void)release(name, *token);
      return fail("tool " + name + " was still running after " + std::to_string(max_polls) +
                  " polls");
    }
    auto answer = poll(name, *token);
    if (!answer) {
      (void)release(name, *token);
      return std::move(answer).take_error();
    }
    // Runs before the status is judged, so the callback also sees a final answer or an unknown
    // status.
    if (context.on_poll) context.on_poll(*answer);
    outcome.polls.push_back(*answer);
    if (is_final(answer->status)) {
      outcome.status = answer->status;
      outcome.text = answer->text;
      break;
    }
    if (answer->status != abi::kPollRunning) {
      (void)release(name, *token);
      return fail("tool " + name + " answered poll status " + std::to_string(answer->status));
    }
    // Rounds 0 to 7 go straight on to the next poll; the ninth poll is the first one followed by a
    // pause.
    if (polls >= kBusyPolls) std::this_thread::sleep_for(context.poll_pause);
  }
  // A failed release turns even a finished call into an error, and its outcome is lost.
  if (auto released = release_unless_kept(); !released) return std::move(released).take_error();
  return outcome;
}

}  // namespace qel::harness
