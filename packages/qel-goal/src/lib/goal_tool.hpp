#pragma once
// The `goal` tool: its definition and the action run in its first poll.
#include <string>

#include "qel/json/fwd.hpp"
#include "qel/sdk/poll_answer.hpp"

namespace qel::goal {

const std::string& goal_tool_description();
// The argument schema as compact JSON text.
const std::string& goal_tool_schema();

// Runs the action the arguments name (default "show") with the call's
// table installed by the caller.
sdk::ToolOutcome run_goal_tool(const json::Value& arguments);

}  // namespace qel::goal
