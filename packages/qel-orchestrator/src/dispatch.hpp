#pragma once
// The dispatch tool: runs the ready wave of the session's plan as child
// runs, checks their acceptance and writes the outcomes back, without
// holding the plan while children or checks run.
#include <string>
#include <vector>

#include "graph.hpp"
#include "kit.hpp"

namespace qel::orchestrator {

// Ids of the pending nodes whose every dependency names a done node, in
// node order.
std::vector<std::string> ready_nodes(const PlanNodes& nodes);
// Ids of every pending node, in node order.
std::vector<std::string> pending_node_ids(const PlanNodes& nodes);

// The dispatch body under the ToolBody contract (kit.hpp).
sdk::ToolOutcome run_dispatch(const json::Value& arguments, const sdk::CancelFlag& cancel,
                              const ProgressSink& progress);

}  // namespace qel::orchestrator
