#pragma once
// The dispatch tool: runs the ready wave of the session's plan.
#include "kit.hpp"

namespace qel::orchestrator {

// The dispatch body under the ToolBody contract (kit.hpp).
sdk::ToolOutcome run_dispatch(const json::Value& arguments, const sdk::CancelFlag& cancel,
                              const ProgressSink& progress);

}  // namespace qel::orchestrator
