#pragma once
// One "execute" in an engine process of its own: the worker thread has the
// engine server fork one (engine_server_link.hpp), hands it the script, makes every host request it
// sends with the call's host bridge and sends back the reply, and answers the outcome the process
// reports. The process is killed once the deadline has passed by a short grace, and soon after a
// cancel or a release; a process that dies, is killed or breaks the channel ends the run with an
// error outcome, after the worker has cancelled, disposed and released whatever the host still
// holds for it. Never fails.
#include <chrono>
#include <string>

#include "bridge.hpp"
#include "qel/sdk/handle_registry.hpp"

namespace qel::codemode {

// How long past the deadline the engine may take to end its run itself.
inline constexpr std::chrono::milliseconds kDeadlineGrace{200};
// How long after a cancel (or a release) it may take.
inline constexpr std::chrono::milliseconds kCancelGrace{50};

// The outcome of a run that ends without its engine's own: status, error,
// the log and call list as far as the worker saw them, no result.
json::Value outcome_without_engine(std::string status, std::string error, json::Value logs,
                                   json::Value calls, uint64_t duration_ms);

// `first_page` is the catalog page of the call's handshake: the engine may
// start the tools on it, and those on the pages it lists itself.
json::Value run_isolated(const std::string& code, std::chrono::steady_clock::time_point deadline,
                         const HostRequest& host, const sdk::CancelFlag& cancel,
                         const json::Value& first_page);

}  // namespace qel::codemode
