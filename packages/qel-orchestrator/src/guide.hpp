#pragma once
// The orchestration guide appended to the system prompt when orchestration
// is wanted: never in a child run, on request through the environment, and
// otherwise while the project's goal file holds an active goal.
#include <optional>
#include <string>
#include <string_view>

#include "qel/sdk/abi.hpp"

namespace qel::orchestrator {

// The guide's first line; a prompt holding it anywhere already has the guide.
inline constexpr std::string_view kGuideMarker = "## Subagent orchestration";
std::string_view orchestration_guide();

// Decided afresh on every call from the environment and the goal file.
bool orchestration_guide_enabled();

// The hook reply for one request text: "{}" or {"systemPrompt": ...}.
std::string extend_system_prompt(std::string_view request);

// The host's prompt hook: writes the reply into `reply` (a null slot gets
// nothing); answers 1, leaving the slot alone, when an internal fault
// stopped it.
extern "C" uint32_t prompt_hook(const abi::HostStr* request, abi::HostStr* reply) noexcept;

}  // namespace qel::orchestrator
