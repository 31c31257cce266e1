#pragma once
// The state of one execution, shared by the job loop and every native the
// script reaches. It lives on the execution's worker thread only; the flags
// other threads may set are atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_request.hpp"
#include "limits.hpp"
#include "values.hpp"

namespace qel::codemode {

using Clock = std::chrono::steady_clock;

// Where each log entry also goes as it is made; may be empty.
using LogSink = std::function<void(const Value& entry)>;

struct PendingHostCall {
  std::string request_id;
  std::string name;
  uint64_t token = 0;
  Clock::time_point started;
};

// A tool result the host keeps for the script (a result reference).
struct RetainedReceipt {
  std::string id;
  uint64_t byte_length = 0;
  uint64_t content_blocks = 0;
  bool is_error = false;
  bool terminate = false;
};

// One emit: inline blocks, or a retained result (all its blocks or some).
struct ContentPart {
  bool reference = false;
  Value blocks = Value::array();
  uint64_t token = 0;
  Value indices;  // null: every block
};

struct ExecutionState {
  std::optional<uint64_t> receipt_selection;
  std::optional<uint64_t> terminating_receipt;
  std::vector<PendingHostCall> pending;
  Value call_log = Value::array();
  Value logs = Value::array();
  Value emitted_blocks = Value::array();
  std::vector<ContentPart> parts;
  std::optional<std::string> fatal;
  std::optional<Value> terminal_result;
  std::optional<Value> inline_selection;
  Clock::time_point deadline;
  HostRequest host;
  LogSink log_sink;
  std::shared_ptr<std::atomic<bool>> host_healthy = std::make_shared<std::atomic<bool>>(true);
  std::set<std::string> catalog_names;
  CancelFlag cancel;
  std::shared_ptr<bool> memory_exceeded = std::make_shared<bool>(false);
  std::map<uint64_t, RetainedReceipt> receipts;
  std::set<std::string> seen_request_ids;
  uint64_t log_bytes = 0;
  uint64_t calls_started = 0;
  uint64_t output_blocks = 0;
  uint64_t output_bytes = 0;
  uint64_t inline_emitted_bytes = 0;
  bool terminating_is_error = false;
  bool content_emitted = false;
  bool release_failed = false;

  bool cancelled() const { return cancel && cancel->load(); }
  bool past_deadline() const { return Clock::now() >= deadline; }

  // The text that stops the current operation: cancelled, deadline,
  // memory, then the latched failure.
  std::optional<std::string> check_stop() const;
  // The engine's interrupt predicate.
  bool should_interrupt() const;
  // Latches `text` as the run's failure and answers it as an error.
  Error record_fatal(std::string text);
  // The run's host request: marks the host unhealthy when an exchange
  // (other than a release) fails or answers status "failed".
  Result<Value> tracked_host_call(Value request);

  // The native output budget (128 parts / 128 blocks / 32 MiB with reserve).
  std::optional<Error> charge_native_output(uint64_t blocks, uint64_t bytes);

  // Sends cancel, dispose and release for every pending call and logs each
  // as cancelled.
  void cancel_pending_calls();
};

uint64_t saturating_add(uint64_t a, uint64_t b);
uint64_t elapsed_ms(Clock::time_point since);

}  // namespace qel::codemode
