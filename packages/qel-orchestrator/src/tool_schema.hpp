#pragma once
// The definitions of the three tools as the model sees them: name, fixed
// description and argument schema text.
#include <string_view>

#include "qel/json/fwd.hpp"

namespace qel::orchestrator {

// The argument schema of "subagent", "plan" or "dispatch". Any other name
// is a programming fault (std::logic_error).
json::Value orchestrator_tool_schema(std::string_view tool);

// The tool's description; the same fault for an unknown name.
std::string_view orchestrator_tool_description(std::string_view tool);

// The three tool names in registration order.
inline constexpr std::string_view kOrchestratorTools[] = {"subagent", "plan", "dispatch"};

}  // namespace qel::orchestrator
