#pragma once
// One "execute": a fresh engine bounded in memory, stack and time runs the
// model's async body with the script API, drives its promise jobs and host
// tool calls to a terminal status, cleans up what the host still holds and
// answers the execution outcome. Never fails: every problem becomes the
// outcome's status and error text.
#include <cstdint>
#include <memory>
#include <string>

#include "wire/execution_state.hpp"

namespace qel::codemode {

// The run's set-up that needs no script: its state and the engine with its
// bootstrap loaded, made before the script comes (in a waiting process).
struct PreparedRun;
std::shared_ptr<PreparedRun> prepare_run();
// Does in the waiting process what needs no script: touches memory and
// starts the run's threads.
void warm_up(PreparedRun& prepared);

// Runs `code` once in `prepared`.
json::Value run_program(PreparedRun& prepared, const std::string& code, Clock::time_point deadline,
                        const HostRequest& host, const CancelFlag& cancel, const LogSink& log_sink);

}  // namespace qel::codemode
