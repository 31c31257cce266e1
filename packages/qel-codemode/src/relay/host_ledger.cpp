/*
 * Keeps the worker's own account of what a run has at the host and enforces the run's limits from
 * it. A request is meant to pass refuse before it is relayed, and saw then records it with its
 * reply, which is what later refusals are decided on. Calls live in a vector in start order, with
 * by_id_ mapping a request id to its position. At the end, settle turns whatever is still open
 * into cancel, dispose and release requests and empties the call records.
 */
#include "host_ledger.hpp"

#include <algorithm>

#include "qel/json/member.hpp"
#include "wire/execution_state.hpp"
#include "wire/values.hpp"

namespace qel::codemode {

// The pointer goes into calls_, so it holds only until the next call is added or settle clears
// them.
HostLedger::Call* HostLedger::find(const std::string& request_id) {
  auto found = by_id_.find(request_id);
  return found == by_id_.end() ? nullptr : &calls_[found->second];
}

std::optional<std::string> HostLedger::refuse(const json::Value& request) const {
  const std::string op = json::string_member_or(request, "op", "");
  if (op == "start" && offered_.count(json::string_member_or(request, "name", "")) == 0) {
    return kForeign;
  }
  // starts_ counts every start relayed, failed ones too, while active_ counts calls with an id
  // that have not finished. Reaching either limit refuses the next start.
  if (op == "start" && (starts_ >= kMaxCalls || active_ >= kMaxActiveCalls)) return kCallBudgetText;
  // An engine that found one receipt too many only cleans up.
  if (retained_.size() > kMaxReceipts && op != "cancel" && op != "dispose" &&
      op != "release_result") {
    return kReceiptLimitText;
  }
  if (op == "poll" || op == "cancel" || op == "dispose") {
    if (by_id_.count(json::string_member_or(request, "requestId", "")) == 0) return kForeign;
  }
  const std::string result_id = json::string_member_or(request, "resultId", "");
  if ((op == "read_result" || op == "measure_result_content") && !retained(result_id)) {
    return kForeign;
  }
  // The engine's clean-up gives back the result id of a call it never saw
  // finish: the host names a call's result by its request id.
  if (op == "release_result" && !retained(result_id) && by_id_.count(result_id) == 0) {
    return kForeign;
  }
  return std::nullopt;
}

// Names add up over the pages, so a tool from an earlier page stays startable.
void HostLedger::offer(const json::Value& page) {
  const json::Value* tools = json::array_member(page, "tools");
  if (tools == nullptr) return;
  for (const json::Value& tool : *tools) {
    if (const std::string* name = json::string_member(tool, "name")) offered_.insert(*name);
  }
}

void HostLedger::saw(const json::Value& request, const Result<json::Value>& reply) {
  const std::string op = json::string_member_or(request, "op", "");
  if (op == "list") {
    if (reply) offer(*reply);
    return;
  }
  if (op == "start") {
    // Counted before the reply is looked at, so failed starts use up the budget as well.
    ++starts_;
    if (!reply) {
      // There is no request id to follow, so the entry is written now and no Call is made.
      call_list_.push_back({{"name", json::string_member_or(request, "name", "")},
                            {"status", "start_failed"},
                            {"error", clip_utf8(reply.error(), kHostTextLimit)}});
      return;
    }
    const std::string id = json::string_member_or(*reply, "requestId", "");
    // A missing or repeated id adds nothing, which keeps one Call per id and active_ in step with
    // the unfinished calls.
    if (!id.empty() && by_id_.count(id) == 0) {
      // The position is the size before the push: the third call is stored under 2.
      by_id_[id] = calls_.size();
      calls_.push_back(
          Call{id, json::string_member_or(request, "name", ""), std::chrono::steady_clock::now()});
      ++active_;
      longest_id_ = std::max(longest_id_, json::written_size(json::Value(id)));
    }
    return;
  }
  if (op == "release_result") {
    const std::string id = json::string_member_or(request, "resultId", "");
    // Done even if the host answered with an error. released_ also remembers ids that were never
    // retained, such as the request id of an unfinished call, so that settle does not release them
    // again.
    retained_.erase(id);
    released_.insert(id);
    return;
  }
  Call* call = find(json::string_member_or(request, "requestId", ""));
  if (call == nullptr) return;
  if (op == "cancel") call->cancelled = true;
  if (op == "dispose") call->disposed = true;
  if (op != "poll" || !reply) return;
  const std::string status = json::string_member_or(*reply, "status", "");
  // Only the first final poll counts; a second one would lower active_ again and list the call
  // twice.
  if ((status != "done" && status != "failed") || call->finished) return;
  call->finished = true;
  --active_;
  if (status == "done") {
    if (const json::Value* reference = json::object_member(*reply, "resultReference")) {
      if (const std::string* id = json::string_member(*reference, "id")) {
        retained_.insert(*id);
        longest_id_ = std::max(longest_id_, json::written_size(json::Value(*id)));
      }
    }
  }
  // A call can be done and still carry an error: status "done" with isError true is listed as
  // "error".
  const bool is_error = status == "failed" || json::bool_member(*reply, "isError").value_or(false);
  call_list_.push_back({{"name", call->name},
                        {"status", is_error ? "error" : "done"},
                        {"isError", is_error},
                        {"durationMs", elapsed_ms(call->started)}});
}

json::Value HostLedger::settle(const HostRequest& host, const std::set<std::string>& kept) {
  // Finished calls and failed starts are already in the list; the loop appends the cancelled ones
  // behind them.
  json::Value list = std::move(call_list_);
  for (const Call& call : calls_) {
    // A call the host never finished is cancelled, disposed and its result
    // id given back, as the engine's own clean-up would have done.
    const bool running = !call.finished;
    if (running && !call.cancelled) {
      (void)host({{"op", "cancel"}, {"requestId", call.request_id}});
    }
    // Applies to finished calls too. With A finished and B running, neither disposed, the host
    // gets dispose A, cancel B, dispose B, and only then the releases.
    if (!call.disposed) (void)host({{"op", "dispose"}, {"requestId", call.request_id}});
    if (running && released_.count(call.request_id) == 0 && kept.count(call.request_id) == 0) {
      retained_.insert(call.request_id);
    }
    if (running) {
      list.push_back(
          {{"name", call.name}, {"status", "cancelled"}, {"durationMs", elapsed_ms(call.started)}});
    }
  }
  // Replies are ignored here as above, so one failing request does not stop the rest of the
  // clean-up.
  for (const std::string& id : retained_) {
    if (kept.count(id) == 0) (void)host({{"op", "release_result"}, {"resultId", id}});
  }
  calls_.clear();
  by_id_.clear();
  retained_.clear();
  released_.clear();
  // The old list was moved from, so it is made an empty array again before anything is appended.
  call_list_ = json::Value::array();
  active_ = 0;
  return list;
}

}  // namespace qel::codemode
