#pragma once
// One "execute": a fresh engine bounded in memory, stack and time runs the
// model's async body with the script API, drives its promise jobs and host
// tool calls to a terminal status, cleans up what the host still holds and
// answers the execution outcome. Never fails: every problem becomes the
// outcome's status and error text.
#include <cstdint>
#include <string>

#include "execution_state.hpp"

namespace qel::codemode {

json::Value run_program(const std::string& code, Clock::time_point deadline,
                        const HostRequest& host, const sdk::CancelFlag& cancel,
                        const LogSink& log_sink);

}  // namespace qel::codemode
