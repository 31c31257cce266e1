#pragma once
// The operations on the active goal shared by the tool and the command.
// Each takes the clock reading `now` once from its caller, so the budget
// line of its reply agrees with the deadline it set.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "goal_record.hpp"
#include "qel/result.hpp"

namespace qel::goal {

Result<Goal> create_goal(std::string_view title, std::string_view notes,
                         std::optional<uint32_t> max_turns, std::optional<int64_t> deadline_ms,
                         int64_t now);
Result<Goal> update_goal(const std::optional<std::string>& notes,
                         const std::optional<std::string>& status, int64_t now);

// One budget's change: keep it, clear it, or set it to `value` (a turn
// count, or a duration in milliseconds from now).
struct BudgetChange {
  enum class Mode { Keep, Clear, Set };
  Mode mode = Mode::Keep;
  int64_t value = 0;
  static BudgetChange keep() { return {}; }
  static BudgetChange clear() { return {Mode::Clear, 0}; }
  static BudgetChange set(int64_t value) { return {Mode::Set, value}; }
};
Result<Goal> set_goal_budget(BudgetChange turns, BudgetChange deadline, int64_t now);
Result<Goal> complete_active_goal(int64_t now);

// "turns 3/10 · 1h30m left", "turns 0 (unlimited) · time unlimited".
std::string goal_budget_line(const Goal& goal, int64_t now);

// The ends of the signed 64-bit range that budgets and deadlines saturate at.
inline constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// a + b clamped to the signed 64-bit range.
int64_t saturating_add(int64_t a, int64_t b);

}  // namespace qel::goal
