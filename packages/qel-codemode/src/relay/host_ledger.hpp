#pragma once
// What the host holds for a run, as the worker sees it in the requests it
// relays: the tool calls started and not yet disposed, and the results
// retained and not yet released. When the engine process is gone before
// its own clean-up, the worker does that clean-up from here.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "engine/bridge.hpp"

namespace qel::codemode {

class HostLedger {
 public:
  // One relayed exchange.
  void saw(const json::Value& request, const Result<json::Value>& reply);
  // Cancels and disposes every call still running, releases every result
  // still retained, and answers the run's call list: each call finished
  // as the host reported it, every other one cancelled.
  json::Value abandon(const HostRequest& host);

 private:
  struct Call {
    std::string request_id;
    std::string name;
    std::chrono::steady_clock::time_point started;
    json::Value finished;  // the call list entry once the host finished it
    // What the engine already told the host of it, so that a run killed
    // half-way through its own clean-up is not told twice.
    bool cancelled = false;
    bool disposed = false;
    bool released = false;
  };
  std::vector<Call> calls_;
  std::set<std::string> retained_;
};

}  // namespace qel::codemode
