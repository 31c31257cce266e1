#include "subagent.hpp"

namespace qel::orchestrator {

sdk::ToolOutcome run_subagent_tool(const json::Value&, const sdk::CancelFlag&,
                                   const ProgressSink&) {
  return sdk::ToolOutcome::failure("subagent is not built yet");
}

}  // namespace qel::orchestrator
