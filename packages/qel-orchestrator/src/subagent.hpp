#pragma once
// The subagent tool: one task handed to a fresh child run of the host
// program.
#include "kit.hpp"

namespace qel::orchestrator {

// The subagent body under the ToolBody contract (kit.hpp).
sdk::ToolOutcome run_subagent_tool(const json::Value& arguments, const sdk::CancelFlag& cancel,
                                   const ProgressSink& progress);

}  // namespace qel::orchestrator
