/*
 * Holds the rules that end a run and the accounting its natives share. Natives ask check_stop
 * before they work and latch their own failures with record_fatal, which later checks then answer.
 * Host requests sent through tracked_host_call also keep the shared health flag, and
 * cancel_pending_calls uses that path to wind down calls still open.
 */
#include "execution_state.hpp"

#include <limits>

#include "qel/json/member.hpp"

namespace qel::codemode {

// Compares by subtraction, so the test itself cannot wrap. A clamped sum stays above any smaller
// budget, where a wrapped one could slip under it.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t elapsed_ms(Clock::time_point since) {
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  return spent.count() < 0 ? 0 : static_cast<uint64_t>(spent.count());
}

std::optional<std::string> ExecutionState::check_stop() const {
  if (cancelled()) return "codemode cancelled";
  if (past_deadline()) return "codemode deadline exceeded";
  if (*memory_exceeded) return "codemode memory budget exceeded";
  if (fatal) return *fatal;
  return std::nullopt;
}

// Leaves out the latched failure: `fatal` alone does not interrupt the engine, it is answered by
// the next check_stop.
bool ExecutionState::should_interrupt() const {
  return cancelled() || *memory_exceeded || past_deadline();
}

Error ExecutionState::record_fatal(std::string text) {
  // Overwrites an earlier text; callers that ask check_stop first keep the first failure.
  fatal = text;
  return Error{std::move(text)};
}

Result<Value> ExecutionState::tracked_host_call(Value request) {
  // Read before the request is moved into the host call.
  const bool is_release = json::string_member_or(request, "op", "") == "release_result";
  auto reply = host(std::move(request));
  if (!is_release) {
    if (!reply || json::string_member_or(*reply, "status", "") == "failed") {
      host_healthy->store(false);
    }
  }
  return reply;
}

// Both totals are tested before either is stored, so a refused charge changes only `fatal`. Commas
// between blocks count as well: three blocks of 10 bytes make 32.
std::optional<Error> ExecutionState::charge_native_output(uint64_t blocks, uint64_t bytes) {
  const uint64_t new_blocks = saturating_add(output_blocks, blocks);
  const uint64_t new_bytes = saturating_add(output_bytes, bytes);
  uint64_t serialized = new_bytes;
  if (new_blocks != 0) serialized = saturating_add(new_bytes, new_blocks - 1);
  if (new_blocks > 128 || parts.size() >= 128 || serialized > 33550334) {
    return record_fatal(
        "native output budget exceeded (128 parts / 128 blocks / 32 MiB content array including "
        "diagnostic reserve)");
  }
  output_blocks = new_blocks;
  output_bytes = new_bytes;
  return std::nullopt;
}

void ExecutionState::cancel_pending_calls() {
  // The list is emptied before any request goes out, so a second call finds nothing to cancel.
  std::vector<PendingHostCall> calls = std::move(pending);
  pending.clear();
  for (const PendingHostCall& call : calls) {
    // Replies are ignored, so a failed cancel does not keep the dispose or the release from being
    // sent.
    for (const char* op : {"cancel", "dispose"}) {
      (void)tracked_host_call(Value{{"op", op}, {"requestId", call.request_id}});
    }
    (void)tracked_host_call(Value{{"op", "release_result"}, {"resultId", call.request_id}});
    call_log.push_back(
        {{"name", call.name}, {"status", "cancelled"}, {"durationMs", elapsed_ms(call.started)}});
  }
}

}  // namespace qel::codemode
