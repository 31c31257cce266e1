#pragma once
// The goal state of one session branch: at most one active goal and the
// archived ones, with the one JSON form shared by the session entry, the
// project file, the goal messages and the tool's results.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/json/fwd.hpp"
#include "qel/result.hpp"

namespace qel::goal {

struct Goal {
  std::string title;
  std::string status;  // "active", "paused" or "complete"; any text is kept
  std::string notes;
  int64_t started_at = 0;  // milliseconds since the Unix epoch
  int64_t updated_at = 0;
  uint32_t turns_used = 0;  // saturates at its largest value
  std::optional<uint32_t> max_turns;
  std::optional<int64_t> deadline_ms;

  bool operator==(const Goal&) const = default;
};

struct Goals {
  std::optional<Goal> active;
  std::vector<Goal> archived;  // oldest first, never trimmed

  bool operator==(const Goals&) const = default;
};

inline constexpr size_t kTitleLimit = 500;
inline constexpr size_t kNotesLimit = 20000;

// The system clock in milliseconds since the Unix epoch; 0 before it.
int64_t now_ms();

// All eight keys, title first, absent budgets as null.
json::Value goal_to_value(const Goal& goal);
// The eight fields in the order goal messages and tool details use:
// the counters and budgets before the two times.
json::Value goal_details(const Goal& goal);
// {"active": goal or null, "archived": [...]}.
json::Value goals_to_value(const Goals& goals);
// The project file's form: two spaces per level, one member per line.
std::string goals_to_pretty_text(const Goals& goals);

// Strict readers. The text reader sees every repeated key; both accept the
// snake-case aliases, the positional array forms and ignore unknown keys.
Result<Goals> goals_from_text(std::string_view text);
Result<Goals> goals_from_value(const json::Value& value);
Result<Goal> goal_from_value(const json::Value& value);

// The trimmed notes, or "notes must not exceed 20000 characters".
Result<std::string> validate_goal_notes(std::string_view notes);
// A copy of the active goal, or "no active goal — start one first".
Result<Goal> require_active_goal(const Goals& goals);

}  // namespace qel::goal
