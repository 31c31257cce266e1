/*
 * Each operation here runs one load-change-save cycle: it takes the file lock, loads the whole
 * state, edits a goal and stores the result. The lock comes before the load and is held until
 * return, so nothing on the file road can slip in between reading and writing. A failed check
 * returns before the save, which leaves the stored state as it was. The helpers below the
 * operations turn budgets into saturated deadlines and readable text.
 */
#include "goal_ops.hpp"

#include <limits>

#include "goal_notice.hpp"
#include "goal_store.hpp"
#include "host_access.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::goal {
namespace {

// Rounds down and shows at most two units: 5400000 gives "1h30m left", 90000 gives "1m30s left"
// and 999 gives "0s left". Hours are not folded into days, so a day and a half reads "36h0m left".
std::string time_left(int64_t remaining) {
  if (remaining <= 0) return "time is up";
  const int64_t seconds = remaining / 1000;
  std::string span;
  if (remaining >= 3600000) {
    // The modulo leaves only the part beyond whole hours: 7199999 ms is 7199 s, whose remainder
    // 3599 makes 59 minutes, so the text is "1h59m".
    span = std::to_string(remaining / 3600000) + "h" + std::to_string((seconds % 3600) / 60) + "m";
  } else if (seconds >= 60) {
    span = std::to_string(seconds / 60) + "m" + std::to_string(seconds % 60) + "s";
  } else {
    span = std::to_string(seconds) + "s";
  }
  return span + " left";
}

}  // namespace

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // A sum can only overflow when both operands have the same sign, so the sign of b alone tells
    // which end was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

Result<Goal> create_goal(std::string_view title, std::string_view notes,
                         std::optional<uint32_t> max_turns, std::optional<int64_t> deadline_ms,
                         int64_t now) {
  // The empty check and the length limit both apply to the trimmed title, and the length is
  // counted in Unicode scalars, not bytes.
  const std::string_view trimmed = text::trim_unicode_whitespace(title);
  if (trimmed.empty()) return fail("goal title is required");
  if (text::scalar_count(trimmed) > kTitleLimit) {
    return fail("title must not exceed " + std::to_string(kTitleLimit) + " characters");
  }
  auto checked_notes = validate_goal_notes(notes);
  if (!checked_notes) return std::move(checked_notes).take_error();

  Goal goal;
  goal.title = std::string(trimmed);
  goal.status = "active";
  goal.notes = std::move(*checked_notes);
  goal.started_at = now;
  goal.updated_at = now;
  goal.max_turns = max_turns;
  goal.deadline_ms = deadline_ms;

  FileRoadLock file_lock;
  auto state = load_goal_state();
  if (!state) return std::move(state).take_error();
  // The previous goal is archived with whatever status it had, so a paused one stays paused there.
  // The reset is needed because an optional that was moved from still holds a value.
  if (state->active) {
    state->archived.push_back(std::move(*state->active));
    state->active.reset();
  }
  if (Status saved = save_active_goal(*state, goal); !saved) return std::move(saved).take_error();
  return goal;
}

Result<Goal> update_goal(const std::optional<std::string>& notes,
                         const std::optional<std::string>& status, int64_t now) {
  FileRoadLock file_lock;
  auto state = load_goal_state();
  if (!state) return std::move(state).take_error();
  auto goal = require_active_goal(*state);
  if (!goal) return goal;
  if (notes) {
    auto checked = validate_goal_notes(*notes);
    if (!checked) return std::move(checked).take_error();
    goal->notes = std::move(*checked);
  }
  // Notes and status change together or not at all: a bad status returns here before the save, so
  // new notes already accepted above are dropped with the local copy.
  if (status) {
    if (*status != "active" && *status != "paused") {
      return fail("status must be \"active\" or \"paused\"");
    }
    goal->status = *status;
  }
  goal->updated_at = now;
  if (Status saved = save_active_goal(*state, *goal); !saved) return std::move(saved).take_error();
  return goal;
}

Result<Goal> set_goal_budget(BudgetChange turns, BudgetChange deadline, int64_t now) {
  using Mode = BudgetChange::Mode;
  FileRoadLock file_lock;
  auto state = load_goal_state();
  if (!state) return std::move(state).take_error();
  auto goal = require_active_goal(*state);
  if (!goal) return goal;
  // Setting a value below 1 means the same as clearing, and Keep matches neither branch, so the
  // old deadline stays.
  if (deadline.mode == Mode::Clear || (deadline.mode == Mode::Set && deadline.value < 1)) {
    goal->deadline_ms.reset();
  } else if (deadline.mode == Mode::Set) {
    // The duration becomes an absolute time. Saturation turns a huge duration into the latest
    // possible deadline instead of one wrapped into the past.
    goal->deadline_ms = saturating_add(now, deadline.value);
  }
  if (turns.mode == Mode::Clear || (turns.mode == Mode::Set && turns.value <= 0)) {
    goal->max_turns.reset();
  } else if (turns.mode == Mode::Set) {
    // The clamp must come before the narrowing cast: 4294967296 cast directly would become 0, a
    // budget that is already spent.
    goal->max_turns =
        static_cast<uint32_t>(std::min<int64_t>(turns.value, std::numeric_limits<uint32_t>::max()));
  }
  goal->updated_at = now;
  if (Status saved = save_active_goal(*state, *goal); !saved) return std::move(saved).take_error();
  return goal;
}

Result<Goal> complete_active_goal(int64_t now) {
  FileRoadLock file_lock;
  auto state = load_goal_state();
  if (!state) return std::move(state).take_error();
  auto goal = require_active_goal(*state);
  if (!goal) return goal;
  goal->status = "complete";
  goal->updated_at = now;
  // Copied, not moved, because the goal is still needed for the notice and the return value.
  state->archived.push_back(*goal);
  state->active.reset();
  // With a host the state is only parked, to be written at a later flush. The file road never
  // reads the parked slot, so there the write happens now, and a failure returns before a notice
  // is queued.
  if (host_available()) {
    keep_unsaved_goals(std::move(*state));
  } else if (Status written = persist_goal_state(*state); !written) {
    return std::move(written).take_error();
  }
  queue_goal_notice(*goal, std::nullopt);
  return goal;
}

std::string goal_budget_line(const Goal& goal, int64_t now) {
  std::string line;
  if (goal.max_turns) {
    // Only the display is capped: 12 turns used under a limit of 10 shows as "10/10", while the
    // stored count stays 12.
    line = "turns " + std::to_string(std::min(goal.turns_used, *goal.max_turns)) + "/" +
           std::to_string(*goal.max_turns);
  } else {
    line = "turns " + std::to_string(goal.turns_used) + " (unlimited)";
  }
  line += " · ";
  if (!goal.deadline_ms) return line + "time unlimited";
  int64_t remaining = 0;
  // The difference overflows only when the two times have opposite signs and lie very far apart. A
  // far future deadline then counts as the largest remainder, a far past one as 0, which reads
  // "time is up".
  if (__builtin_sub_overflow(*goal.deadline_ms, now, &remaining)) {
    remaining = *goal.deadline_ms > now ? std::numeric_limits<int64_t>::max() : 0;
  }
  return line + time_left(remaining);
}

}  // namespace qel::goal
