/*
 * Starts tool calls on the host for a script and later collects their outcomes. native_start
 * checks the request, sends it and files the call in state.pending under a fresh token;
 * poll_host_calls walks that list, turns finished calls into receipts and then into settlements
 * for the script. The token ties the pending entry, the receipt and the settlement together, while
 * the host knows the call by its request id. Results arrive by reference only, so a payload is
 * read through the receipt functions and never taken from a start or poll reply.
 */
#include "host_calls.hpp"

#include <algorithm>

#include "qel/json/member.hpp"
#include "references/receipts.hpp"

namespace qel::codemode {

Result<uint64_t> native_start(ExecutionState& state, const std::string& name,
                              const std::string& arguments) {
  if (auto stop = state.check_stop()) return fail(*stop);
  if (!state.catalog_names.count(name)) {
    return fail("tool is not in this invocation's effective catalog");
  }
  if (arguments.size() > kMiB) return state.record_fatal("tool arguments exceed 1 MiB");
  auto parsed = parse_script_json(arguments);
  if (!parsed) return fail("invalid tool argument JSON");
  if (!parsed->is_object()) return fail("tool arguments must be an object");
  if (state.calls_started >= kMaxCalls || state.pending.size() >= kMaxActiveCalls) {
    return state.record_fatal(kCallBudgetText);
  }
  // Tokens start at 1, which leaves 0 free to mean no receipt in release_receipt. The count rises
  // before the host is asked, so a failed start also uses up one call.
  const uint64_t token = ++state.calls_started;
  const Clock::time_point started = Clock::now();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.deadline - started);
  // A deadline 2.5 s away gives 2500 unless the cap is lower; one that has just passed gives 1,
  // never zero or a negative timeout.
  const int64_t timeout = std::clamp<int64_t>(left.count(), 1, kMaxTimeoutMs);
  auto reply = state.tracked_host_call({{"op", "start"},
                                        {"name", name},
                                        {"arguments", std::move(*parsed)},
                                        {"resultMode", "reference"},
                                        {"timeoutMs", timeout}});
  if (!reply) {
    const std::string error = clip_utf8(reply.error(), kHostTextLimit);
    state.call_log.push_back({{"name", name}, {"status", "start_failed"}, {"error", error}});
    return state.record_fatal("host start failed (not retried): " + error);
  }
  const Value* id = json::find_member(*reply, "requestId");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return state.record_fatal(
        "host start returned no valid requestId; uncertain start not retried");
  }
  const std::string request_id = id->get<std::string>();
  // The request id later names the result as well, so a repeated one would make two calls
  // indistinguishable.
  if (!state.seen_request_ids.insert(request_id).second) {
    return state.record_fatal("host reused request identity");
  }
  // Filed before the status is checked: the host has accepted the call, so it stays listed as
  // pending even if the reply is then rejected.
  state.pending.push_back(PendingHostCall{request_id, name, token, started});
  const Value* status = json::find_member(*reply, "status");
  if (json::written_size(*reply) > kMiB || reply->contains("result") ||
      reply->contains("resultReference") || !status || !status->is_string() ||
      *status != "running") {
    return state.record_fatal("invalid host start status");
  }
  return token;
}

namespace {

// Builds the JSON text for a failed tool: the first text block, clipped, as the message, or a
// fixed sentence when there is none, with the full result beside it.
std::string error_payload(const Value& result) {
  std::string message = "finalized tool error; inspect error.result";
  if (const Value* content = json::find_member(result, "content")) {
    if (auto text = first_text_block(*content)) message = clip_utf8(*text, kHostTextLimit);
  }
  return json::write(Value{{"message", message}, {"result", result}});
}

}  // namespace

Result<HostPollStep> poll_host_calls(ExecutionState& state) {
  HostPollStep step;
  // The call started last is asked, and settled, first: of the calls that
  // finish in one step, the latest one wins a Promise.race.
  for (size_t i = state.pending.size(); i-- > 0;) {
    // A copy, because the entry is erased below while its fields are still needed. Erasing at i
    // shifts only later entries, which this downward loop has already visited.
    const PendingHostCall call = state.pending[i];
    auto reply = state.tracked_host_call({{"op", "poll"}, {"requestId", call.request_id}});
    if (!reply) return fail(clip_utf8(reply.error(), kHostTextLimit));
    if (json::written_size(*reply) > kMiB) return fail("host result exceeds 1 MiB");
    const Value* id = json::find_member(*reply, "requestId");
    if (!id || !id->is_string() || *id != call.request_id) {
      return fail("host poll identity mismatch");
    }
    const std::string status = json::string_member_or(*reply, "status", "");
    if (status != "running" && status != "done" && status != "failed") {
      return fail("invalid host poll status");
    }
    if (status == "running") {
      if (reply->contains("result") || reply->contains("resultReference")) {
        return fail("invalid host poll status");
      }
      continue;
    }
    if (status == "done") {
      // The receipt is stored before the call is disposed of, so the result is already held under
      // its token. If the reference is rejected, the call remains pending.
      if (auto accepted = register_result_reference(state, call.token, call.request_id, *reply);
          !accepted) {
        return std::move(accepted).take_error();
      }
    }
    // Removed before the dispose request, so a failed dispose does not leave the call listed for a
    // second one.
    state.pending.erase(state.pending.begin() + static_cast<ptrdiff_t>(i));
    auto disposed = state.tracked_host_call({{"op", "dispose"}, {"requestId", call.request_id}});
    const bool is_error =
        status == "failed" || json::bool_member(*reply, "isError").value_or(false);
    state.call_log.push_back({{"name", call.name},
                              {"status", is_error ? "error" : "done"},
                              {"isError", is_error},
                              {"durationMs", elapsed_ms(call.started)}});
    if (!disposed) {
      return fail("host dispose failed: " + clip_utf8(disposed.error(), kHostTextLimit));
    }
    // A failed lifecycle ends the whole poll with an error, whereas a done call with isError set
    // is settled below as a rejection the script receives.
    if (status == "failed") {
      const std::string text = json::string_member_or(*reply, "error", "host tool failed");
      return fail("host lifecycle failed: " + clip_utf8(text, kHostTextLimit));
    }
    // The lookup cannot miss: only done calls get here, and registration has just stored this
    // token.
    const RetainedReceipt receipt = state.receipts.at(call.token);
    // Calls started earlier are not polled any more, and the receipt stays held under
    // terminating_receipt.
    if (receipt.terminate) {
      state.terminal_result = Value(nullptr);
      state.terminating_receipt = call.token;
      state.terminating_is_error = is_error;
      step.terminated = true;
      return step;
    }
    // Over 1 MiB the text is not fetched. The settlement has an empty payload with large set, and
    // the receipt is kept so the token still leads to the result.
    if (receipt.byte_length > kMiB) {
      step.settlements.push_back(Settlement{"", call.token, !is_error, true});
      continue;
    }
    // The text must be read in full before the release, which gives up the receipt needed for
    // reading.
    auto text = read_receipt(state, call.token, true);
    if (!text) return std::move(text).take_error();
    if (auto released = release_receipt(state, call.token); !released) {
      return std::move(released).take_error();
    }
    if (!is_error) {
      step.settlements.push_back(Settlement{std::move(*text), call.token, true, false});
      continue;
    }
    auto parsed = json::parse(*text);
    if (!parsed) return fail("invalid native JSON");
    step.settlements.push_back(Settlement{error_payload(*parsed), call.token, false, false});
  }
  return step;
}

}  // namespace qel::codemode
