#pragma once
// What the host holds for a run, as the worker sees it in the requests it
// relays: the tools the host offered, the tool calls started and not yet
// disposed, and the results retained and not yet released. The worker holds
// the engine to the run's limits from here, whatever the engine process
// sends: a request may start only a tool the host offered and name only the
// calls and results the host gave this run, and the call and receipt
// budgets hold. When the run ends, the worker cleans up from here whatever
// the engine left with the host, and reports the run's calls as it saw them.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wire/host_request.hpp"
#include "wire/limits.hpp"

namespace qel::codemode {

class HostLedger {
 public:
  // Why `request` (a well-formed one, request_check.hpp) may not reach the
  // host: the engine's own text for a budget it passed, kForeign for an id
  // the host did not give this run; none when it may.
  static constexpr const char* kForeign = "foreign id";
  std::optional<std::string> refuse(const json::Value& request) const;
  // The tools of a catalog page the host answered.
  void offer(const json::Value& page);
  // One relayed exchange. A cancel, dispose or release sent is never sent
  // again, whatever the host answered.
  void saw(const json::Value& request, const Result<json::Value>& reply);
  // Whether the host retains `result_id` for this run.
  bool retained(const std::string& result_id) const { return retained_.count(result_id) != 0; }
  // The longest result id the host handed out, as JSON text.
  size_t longest_id() const { return longest_id_; }
  // Cancels and disposes every call the engine left running or undisposed,
  // releases every result still retained but those in `kept` (handed to the
  // host with the outcome), and answers the run's call list: each call as
  // the host reported its end or its failed start, in that order, then every
  // other one cancelled.
  json::Value settle(const HostRequest& host, const std::set<std::string>& kept = {});

 private:
  struct Call {
    std::string request_id;
    std::string name;
    std::chrono::steady_clock::time_point started;
    bool finished = false;
    // What the engine already told the host of it, so that a run killed
    // half-way through its own clean-up is not told twice.
    bool cancelled = false;
    bool disposed = false;
  };
  Call* find(const std::string& request_id);

  std::set<std::string> offered_;
  std::vector<Call> calls_;
  json::Value call_list_ = json::Value::array();
  std::map<std::string, size_t> by_id_;
  std::set<std::string> retained_;
  std::set<std::string> released_;
  uint64_t starts_ = 0;
  size_t active_ = 0;
  size_t longest_id_ = 0;
};

}  // namespace qel::codemode
