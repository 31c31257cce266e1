#pragma once
// Tool definitions, the handle registry and the SDK's simple tool design,
// whose work runs inside the first poll of a call.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qel/json/json.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::sdk {

// Copies the three texts into exact-size buffers that live for the process.
ToolDef make_tool_def(std::string_view name, std::string_view description,
                      std::string_view parameters_schema);

// Registers one tool through `register_tool`: builds the definition in a
// heap holder, calls the host, frees the holder and returns the host's
// status. A null `register_tool` slot answers kRegisterRefused.
uint32_t register_tool(const ToolHostTable* table, std::string_view name,
                       std::string_view description, std::string_view parameters_schema,
                       QelToolStartFn start, QelToolPollFn poll, QelToolCancelFn cancel,
                       QelToolReleaseFn release);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Every record kept in a registry starts with its own shared cancel flag.
struct CallRecordBase {
  CallRecordBase() : cancel(std::make_shared<std::atomic<bool>>(false)) {}
  explicit CallRecordBase(CancelFlag flag) : cancel(std::move(flag)) {}
  virtual ~CallRecordBase() = default;
  bool cancelled() const { return cancel->load(); }
  void request_cancel() { cancel->exchange(true); }

  CancelFlag cancel;
};

// The process-wide map from token to shared call record. One counter per
// deliverable, starting at 1, advanced only by compare-and-swap.
class HandleRegistry {
 public:
  uint64_t insert(std::shared_ptr<CallRecordBase> record);
  // Stores the record with a cancel flag the caller made beforehand (for
  // example one a worker thread already holds).
  uint64_t insert(std::shared_ptr<CallRecordBase> record, CancelFlag flag);
  std::shared_ptr<CallRecordBase> get(uint64_t token) const;
  // Removes the entry and, after unlocking, sets its cancel flag.
  std::shared_ptr<CallRecordBase> remove(uint64_t token);

  template <class R>
  std::shared_ptr<R> get_as(uint64_t token) const {
    return std::dynamic_pointer_cast<R>(get(token));
  }

  // The deliverable's own registry.
  static HandleRegistry& instance();

  // Test seam: moves the counter (used to reach exhaustion).
  void set_next_token_for_tests(uint64_t next);

 private:
  mutable std::mutex lock_;
  std::unique_ptr<std::unordered_map<uint64_t, std::shared_ptr<CallRecordBase>>> map_;
  std::atomic<uint64_t> counter_{1};
};

// The record of the simple design: parsed arguments and a completed flag
// under the record's mutex.
struct ToolCallRecord : CallRecordBase {
  explicit ToolCallRecord(json::Value args) : arguments(std::move(args)) {}
  std::mutex state_lock;
  json::Value arguments;
  bool completed = false;
};

// The simple design's callbacks (hidden: each plug-in uses its own copy).
extern "C" __attribute__((visibility("hidden"))) uint64_t start_tool_call(
    const HostStr* call_id, const HostStr* arguments_json, QelFreeFn free_arguments);
extern "C" __attribute__((visibility("hidden"))) void cancel_tool_call(uint64_t token);
extern "C" __attribute__((visibility("hidden"))) void release_tool_call(uint64_t token);

// Copies and releases tool arguments and parses them (not JSON: null).
json::Value take_tool_arguments(const HostStr* arguments_json, QelFreeFn free_arguments);

// What one tool run produced: the result JSON text (status 1) or a message
// (status 2).
struct ToolOutcome {
  bool done = false;
  std::string text;
  static ToolOutcome success(std::string result_json) { return {true, std::move(result_json)}; }
  static ToolOutcome failure(std::string message) { return {false, std::move(message)}; }
};

// The shared poll texts, each deliverable with its own subject word.
struct PollTexts {
  std::string null_handle;       // "null plan handle"
  std::string invalid_handle;    // "invalid or destroyed tool handle"
  std::string cancelled;         // "plan cancelled"
  std::string after_completion;  // "plan polled after completion"
  // Texts built from a subject word: "null {s} handle", "{s} cancelled",
  // "{s} polled after completion", with the common invalid-handle text.
  static PollTexts for_subject(std::string_view subject);
};

// How a cancel seen before the work is answered.
enum class CancelMarks {
  Completed,  // the call is marked completed (the reference design)
  Nothing,    // the completed flag is left alone
};

// A poll answer as the host receives it (texts as exact-size buffers).
PollResult poll_answer(uint32_t status, std::string text);

// The simple-design poll: token 0 and unknown tokens answered with the
// texts, the cancel flag checked, the tool run once on the stored arguments
// inside the poll while the record's lock is held, later polls answered with
// the after-completion text. Never answers status 0.
PollResult simple_poll(uint64_t token, const PollTexts& texts, CancelMarks cancel_marks,
                       const std::function<ToolOutcome(const json::Value& arguments)>& run);

// ToolCallResult {"content":[{"type":"text","text":text}]} plus "details"
// when given, as compact JSON.
std::string tool_result_json(std::string_view text,
                             const std::optional<json::Value>& details = std::nullopt);

// The __qel invocation context of a call's arguments.
struct InvocationContext {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;          // non-empty string only
  std::optional<uint64_t> runtime_handle;  // non-zero unsigned only
  std::optional<std::string> runtime_key;  // non-empty string only
};
InvocationContext invocation_context(const json::Value& arguments);

}  // namespace qel::sdk
