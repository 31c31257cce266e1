#include "host_ledger.hpp"

#include "engine/values.hpp"
#include "qel/json/member.hpp"

namespace qel::codemode {

namespace {

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - since);
  return spent.count() < 0 ? 0 : static_cast<uint64_t>(spent.count());
}

}  // namespace

void HostLedger::saw(const json::Value& request, const Result<json::Value>& reply) {
  if (!reply) return;
  const std::string op = json::string_member_or(request, "op", "");
  if (op == "start") {
    const std::string id = json::string_member_or(*reply, "requestId", "");
    if (!id.empty()) {
      calls_.push_back(Call{id, json::string_member_or(request, "name", ""),
                            std::chrono::steady_clock::now(), nullptr});
    }
    return;
  }
  if (op == "release_result") {
    const std::string id = json::string_member_or(request, "resultId", "");
    if (json::string_member_or(*reply, "status", "") == "released") retained_.erase(id);
    for (Call& call : calls_) {
      if (call.request_id == id) call.released = true;
    }
    return;
  }
  const std::string id = json::string_member_or(request, "requestId", "");
  for (Call& call : calls_) {
    if (call.request_id != id) continue;
    if (op == "cancel") call.cancelled = true;
    if (op == "dispose") call.disposed = true;
    const std::string status = json::string_member_or(*reply, "status", "");
    if (op == "poll" && (status == "done" || status == "failed") && call.finished.is_null()) {
      if (reply->contains("resultReference")) retained_.insert(id);
      const bool is_error =
          status == "failed" || json::bool_member(*reply, "isError").value_or(false);
      call.finished = {{"name", call.name},
                       {"status", is_error ? "error" : "done"},
                       {"isError", is_error},
                       {"durationMs", elapsed_ms(call.started)}};
    }
  }
}

json::Value HostLedger::abandon(const HostRequest& host) {
  json::Value list = json::Value::array();
  for (const Call& call : calls_) {
    // A call the host never finished is cancelled, disposed and its result
    // id given back, as the engine's own clean-up would have done.
    const bool running = call.finished.is_null();
    if (running && !call.cancelled) {
      (void)host({{"op", "cancel"}, {"requestId", call.request_id}});
    }
    if (!call.disposed) (void)host({{"op", "dispose"}, {"requestId", call.request_id}});
    if (running && !call.released) retained_.insert(call.request_id);
    list.push_back(call.finished.is_null() ? json::Value{{"name", call.name},
                                                         {"status", "cancelled"},
                                                         {"durationMs", elapsed_ms(call.started)}}
                                           : call.finished);
  }
  for (const std::string& id : retained_) {
    (void)host({{"op", "release_result"}, {"resultId", id}});
  }
  calls_.clear();
  retained_.clear();
  return list;
}

}  // namespace qel::codemode
