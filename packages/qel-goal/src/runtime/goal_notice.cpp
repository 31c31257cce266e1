/*
 * Delivers goal changes to the conversation as custom messages. A change puts one pending notice
 * in shared state, replacing an older one, and a later flush takes it out, sends it through the
 * host's runtime call and records the goal's signature on success. Unsaved state is written before
 * anything is sent, so a message does not run ahead of the stored goal. Revisions let a flush
 * notice that a newer change arrived while it was sending.
 */
#include "goal_notice.hpp"

#include <atomic>
#include <mutex>

#include "goal_store.hpp"
#include "host_access.hpp"
#include "qel/json/json.hpp"
#include "qel/text/white_space.hpp"

namespace qel::goal {
namespace {

using json::Value;

struct GoalNotice {
  Goal goal;
  std::optional<std::string> reason;
  // The number drawn when the notice was queued; flush_goal_notice compares it with the latest
  // one.
  uint64_t revision = 0;
};

struct NoticeState {
  std::mutex lock;
  std::optional<GoalNotice> pending;
  std::atomic<uint64_t> revision{0};
};
// Allocated once and not freed, so the lock is still usable by calls that arrive during process
// exit.
NoticeState& notices() {
  static NoticeState* state = new NoticeState();
  return *state;
}

struct SignatureState {
  std::mutex lock;
  // Empty means that nothing is known to be in the conversation, so every signature then counts as
  // changed.
  std::optional<std::string> last;
};
SignatureState& signatures() {
  static SignatureState* state = new SignatureState();
  return *state;
}

// The whole time budget of a goal, from its start to its deadline.
std::string budget_span(int64_t ms) {
  if (ms < 0) ms = 0;
  // Seconds past the last full hour. 5400000 ms leave 1800 and give "1h30m", 90000 give "1m30s"
  // and 45000 give "45s"; from one hour up, seconds are dropped.
  const int64_t seconds_in_hour = (ms / 1000) % 3600;
  if (ms > 3599999) {
    return std::to_string(ms / 3600000) + "h" + std::to_string(seconds_in_hour / 60) + "m";
  }
  if (seconds_in_hour >= 60) {
    return std::to_string(seconds_in_hour / 60) + "m" + std::to_string((ms / 1000) % 60) + "s";
  }
  return std::to_string(seconds_in_hour) + "s";
}

// deadline − start without overflow: a stored pair far apart saturates.
int64_t span_between(int64_t from, int64_t to) {
  int64_t span = 0;
  // On overflow the sign of the true difference is known from comparing the two: a far later end
  // becomes the largest span, a far earlier one 0.
  if (__builtin_sub_overflow(to, from, &span)) return to > from ? INT64_MAX : 0;
  return span;
}

}  // namespace

// Budgets, turn counts and times are left out, so a change in those alone does not count as a new
// signature.
std::string goal_signature(const Goal& goal) {
  return goal.title + "|" + goal.status + "|" + goal.notes;
}

bool goal_signature_changed(const std::string& signature) {
  std::lock_guard guard(signatures().lock);
  return !signatures().last || *signatures().last != signature;
}

void remember_goal_signature(std::optional<std::string> signature) {
  std::lock_guard guard(signatures().lock);
  signatures().last = std::move(signature);
}

void queue_goal_notice(const Goal& goal, std::optional<std::string> reason) {
  NoticeState& state = notices();
  std::lock_guard guard(state.lock);
  // Drawn under the lock, so the highest number belongs to the notice queued last.
  const uint64_t revision = state.revision.fetch_add(1) + 1;
  state.pending = GoalNotice{goal, std::move(reason), revision};
}

bool goal_notice_pending() {
  std::lock_guard guard(notices().lock);
  return notices().pending.has_value();
}

void flush_goal_notice() {
  if (!retry_unsaved_goals()) return;
  NoticeState& state = notices();
  std::optional<GoalNotice> notice;
  {
    // The notice is taken out under the lock but sent without it, so the host call does not block
    // a thread that queues another one.
    std::lock_guard guard(state.lock);
    notice = std::exchange(state.pending, std::nullopt);
  }
  if (!notice) return;
  const bool delivered =
      (notice->reason
           ? append_goal_message(notice->goal, goal_pause_text(notice->goal, *notice->reason))
           : send_goal_context(notice->goal))
          .ok();
  std::lock_guard guard(state.lock);
  // A newer notice came in during sending, so this outcome no longer matters. If 4 was being sent
  // and 5 was queued, 4 is neither remembered nor put back, and 5 stays pending.
  if (state.revision.load() != notice->revision) return;
  if (delivered) {
    remember_goal_signature(goal_signature(notice->goal));
  } else if (!state.pending) {
    // A failed notice goes back with its old revision, so the next flush can try it again.
    state.pending = std::move(notice);
  }
}

Status save_active_goal(const Goals& goals, const Goal& goal) {
  Goals changed = goals;
  changed.active = goal;
  // With a host the state is only parked and gets written by a later flush. Without one it is
  // written now, and a failed write returns before a notice is queued for a change that was not
  // stored.
  if (host_available()) {
    keep_unsaved_goals(std::move(changed));
  } else if (Status written = persist_goal_state(changed); !written) {
    return written;
  }
  queue_goal_notice(goal, std::nullopt);
  return ok_status();
}

Status append_goal_message(const Goal& goal, const std::string& text) {
  Value content = Value::array();
  content.push_back(Value{{"type", "text"}, {"text", text}});
  Value data = Value::object();
  data["customType"] = "goal";
  data["display"] = true;
  data["details"] = goal_details(goal);
  Value message = Value::object();
  message["kind"] = "custom";
  message["role"] = "custom";
  message["content"] = std::move(content);
  message["data"] = std::move(data);
  // The time of the goal's last change, not of sending; a retried message keeps the same
  // timestamp.
  message["timestamp"] = goal.updated_at;
  auto reply = goal_runtime_call(abi::RuntimeAction::AppendEntry, Value{{"message", message}});
  if (!reply) return std::move(reply).take_error();
  return ok_status();
}

// Any status other than "complete" or "paused" reads as active. With notes "use tabs", 20 turns
// and a 90-minute budget, a goal titled "Port parser" gives "🎯 Active goal: Port parser — use
// tabs. (budget: 20 turns / 1h30m)".
std::string goal_context_text(const Goal& goal) {
  std::string heading = goal.status == "complete" ? "✅ Goal completed"
                        : goal.status == "paused" ? "⏸️ Paused goal"
                                                  : "🎯 Active goal";
  std::string parts;
  if (goal.max_turns) parts = std::to_string(*goal.max_turns) + " turns";
  if (goal.deadline_ms) {
    if (!parts.empty()) parts += " / ";
    // Measured from the goal's start, so it names the whole budget and not the time left.
    parts += budget_span(span_between(goal.started_at, *goal.deadline_ms));
  }
  const std::string suffix = parts.empty() ? "" : " (budget: " + parts + ")";
  const std::string_view notes = text::trim_unicode_whitespace(goal.notes);
  std::string text = heading + ": " + goal.title;
  if (!notes.empty()) text += " — " + std::string(notes);
  return text + "." + suffix;
}

Status send_goal_context(const Goal& goal) {
  return append_goal_message(goal, goal_context_text(goal));
}

std::string goal_pause_text(const Goal& goal, const std::string& reason) {
  return "⏸️ Goal paused — " + reason + ": " + goal.title +
         ". Resume with `goal resume` or `/goal resume`.";
}

}  // namespace qel::goal
