#pragma once
// The two plan-mode tools: their definitions, the shared poll and the
// progress outline of a finished plan.
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/json/fwd.hpp"
#include "qel/sdk/poll_answer.hpp"

namespace qel::plan {

inline constexpr std::size_t kPlanLimit = 50000;

std::string_view plan_mode_start_description();
std::string plan_mode_start_parameters();
std::string_view plan_mode_complete_description();
std::string plan_mode_complete_parameters();

// The work of either tool's call, run inside its first poll.
sdk::ToolOutcome run_plan_tool(const json::Value& arguments);

std::string render_plan_outline(std::string_view plan);

}  // namespace qel::plan
