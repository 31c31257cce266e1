#include "dispatch.hpp"

namespace qel::orchestrator {

sdk::ToolOutcome run_dispatch(const json::Value&, const sdk::CancelFlag&, const ProgressSink&) {
  return sdk::ToolOutcome::failure("dispatch is not built yet");
}

}  // namespace qel::orchestrator
