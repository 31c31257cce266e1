#pragma once
// The SDK's simple tool design: start stores the parsed arguments, and the
// whole work runs inside the first poll of the call.
#include <cstdint>
#include <functional>
#include <mutex>

#include "qel/json/json.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/handle_registry.hpp"
#include "qel/sdk/poll_answer.hpp"

namespace qel::sdk {

// The record of the simple design: parsed arguments and a completed flag
// under the record's mutex.
struct ToolCallRecord : CallRecordBase {
  explicit ToolCallRecord(json::Value args) : arguments(std::move(args)) {}
  std::mutex state_lock;
  json::Value arguments;
  bool completed = false;
};

// The simple design's callbacks (hidden: each plug-in uses its own copy).
// start ignores the call id, takes the arguments (take_tool_arguments) and
// stores a ToolCallRecord; cancel sets the record's flag without waiting;
// release removes the record and returns once no poll or cancel of the call
// is running on another host thread any more (HandleRegistry::release) and
// the call's work has stopped (CallRecordBase::await_stopped: at once for
// this design, after the thread's end for the worker design), so nothing of
// the call reaches the host after it. Unknown tokens are ignored.
extern "C" __attribute__((visibility("hidden"))) uint64_t start_tool_call(
    const abi::HostStr* call_id, const abi::HostStr* arguments_json,
    abi::QelFreeFn free_arguments) noexcept;
extern "C" __attribute__((visibility("hidden"))) void cancel_tool_call(uint64_t token) noexcept;
extern "C" __attribute__((visibility("hidden"))) void release_tool_call(uint64_t token) noexcept;

// How a cancel seen before the work is answered.
enum class CancelMarks {
  Completed,  // the call is marked completed as well (most tools)
  Nothing,    // the completed flag is left alone
};

// The tool's work: runs once, on the host's polling thread.
using SimpleRun = std::function<ToolOutcome(const json::Value& arguments)>;

// The simple-design poll: token 0 and unknown tokens answered with the
// texts, the cancel flag checked, the tool run once on the stored arguments
// inside the poll while the record's lock is held, later polls answered with
// the after-completion text. Never answers kPollRunning. Call it from inside
// the poll's guard, so that building the texts is guarded too.
abi::PollResult simple_poll(uint64_t token, const PollTexts& texts, CancelMarks cancel_marks,
                            const SimpleRun& run);

// What one simple-design tool's poll callback is made of.
struct SimpleTool {
  const char* poll_name;  // names the poll in a fault report
  PollTexts (*texts)();   // built once, inside the guard of the first poll
  ToolOutcome (*run)(const json::Value& arguments);
  CancelMarks cancel_marks = CancelMarks::Completed;
};

// The poll callback of the simple design, made from a constant of static
// storage that describes the tool:
//   constexpr sdk::SimpleTool kTodoTool{
//       "todo_tool_poll", [] { return sdk::PollTexts::for_subject("todo"); }, run_todo_tool};
//   sdk::register_tool(..., sdk::start_tool_call, sdk::simple_tool_poll<kTodoTool>, ...);
template <const SimpleTool& Tool>
abi::PollResult simple_tool_poll(uint64_t token, abi::QelUpdateFn, void*) noexcept {
  return guarded(Tool.poll_name, [&] {
    static const PollTexts texts = Tool.texts();
    return simple_poll(token, texts, Tool.cancel_marks, Tool.run);
  });
}

}  // namespace qel::sdk
