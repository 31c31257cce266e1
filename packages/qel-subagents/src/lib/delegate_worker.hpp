#pragma once
// The work of one delegate_task call, on the call's own thread: the checks
// before a child is started, then the child's run.
#include <optional>

#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/poll_answer.hpp"
#include "qel/sdk/worker_tool.hpp"

namespace qel::subagents {

// `host` holds the runtime_action and free_buffer the plug-in kept (none
// before registration kept them). Progress is offered as the tool result
// of all text streamed so far, once per poll reply that brought text.
sdk::ToolOutcome run_delegation(sdk::WorkerCall& call, const std::optional<sdk::RuntimeLink>& host);

}  // namespace qel::subagents
