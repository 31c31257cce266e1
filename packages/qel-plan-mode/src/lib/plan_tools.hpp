#pragma once
// The two plan-mode tools: their definitions, the shared poll and the
// progress outline of a finished plan.
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/sdk/abi.hpp"

namespace qel::plan {

inline constexpr std::size_t kPlanLimit = 50000;

std::string_view plan_mode_start_description();
std::string plan_mode_start_parameters();
std::string_view plan_mode_complete_description();
std::string plan_mode_complete_parameters();

extern "C" abi::PollResult plan_tool_poll(uint64_t token, abi::QelUpdateFn on_update,
                                          void* update_ctx) noexcept;

std::string render_plan_outline(std::string_view plan);

}  // namespace qel::plan
