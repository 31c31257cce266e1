/*
 * Runs the end-of-turn step in a fixed order: flush old notices and state, load, count the turn,
 * check budgets, store, then tell the conversation. A spent budget takes the pausing branch, which
 * queues and flushes its notice at once. Otherwise the goal's context is sent if its signature
 * changed.
 */
#include "turn_accounting.hpp"

#include <limits>
#include <optional>
#include <string>

#include "goal_notice.hpp"
#include "goal_record.hpp"
#include "goal_store.hpp"
#include "host_access.hpp"

namespace qel::goal {

void count_goal_turn() {
  if (is_child_run()) return;
  flush_goal_notice();

  FileRoadLock file_lock;
  auto state = load_goal_state();
  if (!state) return;
  if (!state->active) {
    remember_goal_signature(std::nullopt);
    return;
  }
  Goal goal = *state->active;
  if (goal.status != "active") return;
  if (goal.turns_used < std::numeric_limits<uint32_t>::max()) ++goal.turns_used;
  const int64_t now = now_ms();
  goal.updated_at = now;

  std::optional<std::string> reason;
  // The finished turn is already counted, so a limit of 3 pauses the goal at the end of the third
  // turn. If both budgets are spent, the reason names the turns.
  if (goal.max_turns && goal.turns_used >= *goal.max_turns) {
    reason = "turn budget reached (" + std::to_string(*goal.max_turns) + ")";
  } else if (goal.deadline_ms && now >= *goal.deadline_ms) {
    reason = "time budget reached";
  }

  Goals changed = std::move(*state);
  if (reason) {
    goal.status = "paused";
    changed.active = goal;
    (void)persist_goal_state(changed);
    queue_goal_notice(goal, std::move(reason));
    flush_goal_notice();
    return;
  }

  changed.active = goal;
  (void)persist_goal_state(changed);
  const std::string signature = goal_signature(goal);
  if (goal_notice_pending()) return;
  // The signature is remembered only after a successful send, so a failed one is tried again at
  // the next turn end.
  if (goal_signature_changed(signature) && send_goal_context(goal).ok()) {
    remember_goal_signature(signature);
  }
}

}  // namespace qel::goal
