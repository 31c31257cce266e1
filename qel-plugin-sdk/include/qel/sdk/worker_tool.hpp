#pragma once
// The SDK's worker tool design: each call's work runs on a thread of its
// own, started by the tool's start callback; polls only pick up what the
// work has produced and never wait for it.
//
// A tool uses it with a start function and a description of its own, and
// three callbacks of the SDK:
//
//   extern "C" uint64_t codemode_start(const abi::HostStr* call_id,
//                                      const abi::HostStr* arguments,
//                                      abi::QelFreeFn free_arguments) noexcept {
//     return sdk::start_worker_call(call_id, arguments, free_arguments,
//                                   codemode_worker_options(), run_codemode);
//   }
//   constexpr sdk::WorkerTool kCodemodeTool{"codemode_poll", codemode_poll_texts};
//   poll: sdk::worker_tool_poll<kCodemodeTool>
//   cancel: sdk::cancel_tool_call   release: sdk::release_tool_call
//
// Lifetime. The work owns everything it touches: its WorkerCall (arguments,
// call id, cancel flag, progress and outcome slots) is shared between the
// thread and the registry record. Release (the SDK's release_tool_call)
// removes the record, sets the cancel flag and then waits until a poll of
// the call on another host thread has returned (its progress handed over)
// and the call's thread has ended, its body's captures destroyed, so that
// once it returns nothing of the call reaches the host any more: the host
// may free the call's invocation state (its runtimeHandle) at that moment.
// The wait is as long as the work takes to see the flag; work that is
// inside a runtime action is waited for until the host answers it. A
// release made on the call's own thread (from inside one of its runtime
// actions) cannot wait for itself and lets the thread end alone; once that
// action returns, the work's further runtime actions fail without reaching
// the host (acting_call.hpp). The body must not keep pointers to state of
// one poll or one host call.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/handle_registry.hpp"
#include "qel/sdk/poll_answer.hpp"

namespace qel::sdk {

// The stack code mode's script engine needs.
inline constexpr size_t kWorkerStack2MiB = size_t{2} << 20;

struct WorkerAccess;

// One call as its work sees it. Every member may be used from the work's
// thread while host threads poll, cancel and release the call.
class WorkerCall {
 public:
  WorkerCall(std::string call_id, json::Value arguments);

  // The host's call id (lossy copy; empty when the host gave none).
  const std::string& call_id() const { return call_id_; }
  // The parsed arguments (JSON null when the text was not JSON). The work
  // may move them out.
  json::Value& arguments() { return arguments_; }

  // True once the host cancelled or released the call. Long work checks it
  // between steps and stops early; what it then returns is still delivered
  // (unless the call was released).
  bool cancelled() const { return cancel_->load(); }
  // The flag itself, for code that watches it on its own (an engine's
  // interrupt handler, a child process wait).
  const CancelFlag& cancel_flag() const { return cancel_; }

  // Offers a progress text for the host. Only the latest one offered before
  // the next poll is shown; earlier ones not yet shown are dropped.
  void report_progress(std::string text);

 private:
  friend struct WorkerAccess;  // the SDK's start and poll
  std::string call_id_;
  json::Value arguments_;
  const CancelFlag cancel_;
  // The record's released flag: the work's thread acts for the call.
  const ReleasedFlag released_;
  std::mutex lock_;  // guards the two slots below
  std::optional<std::string> progress_;
  std::optional<ToolOutcome> outcome_;
};

// The work of one call: runs once, on the call's own thread. Its outcome is
// the poll answer that finishes the call. A throw out of it finishes the
// call with WorkerOptions::fault_text instead (the process lives on).
using WorkerBody = std::function<ToolOutcome(WorkerCall& call)>;

struct WorkerOptions {
  // Stack of the work's thread in bytes; 0 takes the system's default. A
  // size below the system's minimum is raised to it.
  size_t stack_size = 0;
  // The failure text of a call whose body threw ("codemode worker panicked;
  // no calls retried"). Copied at each start, so a literal will do and the
  // options can be a constant.
  std::string_view fault_text;
  // When not empty, a call whose thread cannot be created is still
  // registered, and its first poll fails with this text followed by the
  // system's reason ("unable to start subagent worker: Resource temporarily
  // unavailable"). When empty such a start answers token 0.
  std::string_view start_failure = {};
  // When set, runs in start on the host's thread with the parsed arguments
  // before any thread exists. A text it answers finishes the call with that
  // failure at its first poll, and no thread is started for it.
  std::optional<std::string> (*check)(const json::Value& arguments) = nullptr;
};

// Starts one worker call: copies the call id and the arguments, hands the
// host's argument buffer back through `free_arguments` (nullable) before
// anything else can fail, parses the copy (not JSON: JSON null), stores the
// call in the handle registry and starts `body` on a new thread, which
// release_tool_call waits for.
// Answers the call's token; answers 0, with nothing registered, when any of
// this fails (memory runs out; the thread cannot be created and the options
// name no start failure text). Never throws;
// call it from the tool's start callback directly. A call that
// `options.check` refuses is registered with its failure and gets no thread.
uint64_t start_worker_call(const abi::HostStr* call_id, const abi::HostStr* arguments_json,
                           abi::QelFreeFn free_arguments, const WorkerOptions& options,
                           WorkerBody body) noexcept;

// How a poll answers a call whose cancel flag is set.
enum class CancelAnswer {
  FromWork,  // the work's own outcome, once it has one (the flag only asks it to stop)
  AtOnce,    // the cancelled text at once and at every later poll, outcome or not
};

struct WorkerPollTexts {
  PollTexts texts;      // null and invalid handle, cancelled, after completion
  std::string running;  // the status-0 text while the work runs (usually empty)
  CancelAnswer cancel = CancelAnswer::FromWork;
  // When not empty, a fault inside the poll itself answers this text with
  // kPollFailed and finishes the call ("subagent poll panicked"); when empty
  // such a fault ends the process like any other.
  std::string poll_fault;
  // When set, a call that gave its final answer and whose cancel flag is
  // set (before or after that answer) answers the cancelled text to every
  // later poll instead of the after-completion text.
  bool cancelled_after_completion = false;
  // When set, progress never goes to the host's update sink: the latest
  // text offered since the previous poll (ill-formed UTF-8 replaced) is the
  // status-0 text instead of `running`, and a final answer drops any
  // progress that came with it.
  bool progress_in_running_text = false;
};

// The worker-design poll. Token 0 and unknown tokens (never issued,
// released, or of another design) answer the texts; a call that already
// gave its final answer answers the after-completion text; a running call
// answers kPollRunning with the running text; a finished one answers its
// outcome once. Never waits for the work. When progress was offered since
// the last poll and `on_update` is not null, `on_update` is called once with
// the latest text (a plug-in buffer the host releases through free_result)
// and `update_ctx`, after every lock is released and before poll returns;
// with a null `on_update` the progress waits for a poll that has one.
// Call it from inside the poll's guard, so that building the texts is
// guarded too.
abi::PollResult worker_poll(uint64_t token, abi::QelUpdateFn on_update, void* update_ctx,
                            const WorkerPollTexts& texts);

// What one worker-design tool's poll callback is made of.
struct WorkerTool {
  const char* poll_name;       // names the poll in a fault report
  WorkerPollTexts (*texts)();  // built once, inside the guard of the first poll
};

// The poll callback of the worker design, made from a constant of static
// storage that describes the tool (see the top of this file).
template <const WorkerTool& Tool>
abi::PollResult worker_tool_poll(uint64_t token, abi::QelUpdateFn on_update,
                                 void* update_ctx) noexcept {
  return guarded(Tool.poll_name, [&] {
    // Never destroyed: a host thread may still poll while the process exits.
    static const auto* texts = new WorkerPollTexts(Tool.texts());
    return worker_poll(token, on_update, update_ctx, *texts);
  });
}

// Worker threads of this plug-in whose body has not returned yet, released
// calls included (none once every call was released).
size_t running_worker_threads();

}  // namespace qel::sdk
