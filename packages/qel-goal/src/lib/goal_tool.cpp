// The actions of the `goal` tool. Every text opens with a level-two
// markdown heading; a result's details carry the goal as it now stands.
#include "goal_tool.hpp"

#include <limits>
#include <optional>

#include "goal_ops.hpp"
#include "goal_record.hpp"
#include "goal_store.hpp"
#include "goal_text.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/tool_result.hpp"
#include "qel/text/unicode_case.hpp"
#include "qel/text/white_space.hpp"

namespace qel::goal {
namespace {

using json::Value;
using sdk::ToolOutcome;

// Held in 64 bits so that arguments can be clamped against it before they are narrowed to
// uint32_t.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Keeps a missing argument apart from an empty string. update() depends on this: empty notes count
// as given, while absent notes without a status are refused.
std::optional<std::string> text_argument(const Value& arguments, const char* key) {
  const std::string* found = json::string_member(arguments, key);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// Minutes to milliseconds, clamped to the signed 64-bit range.
int64_t minutes_to_ms(uint64_t minutes) {
  // Comparing before multiplying keeps the product from wrapping. The limit is 153722867280912
  // minutes; one more returns kI64Max, while 90 minutes become 5400000.
  const uint64_t limit = static_cast<uint64_t>(kI64Max) / 60000;
  return minutes > limit ? kI64Max : static_cast<int64_t>(minutes * 60000);
}

// The placeholder appears only in the markdown text; the goal in the details is built from the
// stored record.
std::string notes_or_placeholder(const Goal& goal) {
  return text::is_blank(goal.notes) ? "_no notes_" : goal.notes;
}

// Builds the successful result of each action. `active` tells whether a goal holds the active
// slot, not whether its status is "active": a paused goal is sent with true, and a completed one
// with false although `goal` is filled. Without a goal the details carry null.
ToolOutcome answer(const std::string& text, const char* action, bool active,
                   const std::optional<Goal>& goal) {
  Value details = Value::object();
  details["kind"] = "goal";
  details["action"] = action;
  details["active"] = active;
  details["markdown"] = true;
  details["goal"] = goal ? goal_details(*goal) : Value();
  return ToolOutcome::success(sdk::tool_result_json(text, details));
}

// Having no goal is a successful answer with a hint; only a state that cannot be loaded is a
// failure, so the two cannot be confused.
ToolOutcome show(int64_t now) {
  auto state = load_goal_state();
  if (!state) return ToolOutcome::failure(state.error());
  if (!state->active) {
    return answer("## 🎯 Goal\n\n_No active goal._ Start one with `goal start`.", "show", false,
                  std::nullopt);
  }
  const Goal& goal = *state->active;
  return answer("## 🎯 Current goal\n\n**" + goal.title + "**  (" + goal.status + ")\n\n" +
                    notes_or_placeholder(goal) + "\n\n" + goal_budget_line(goal, now),
                "show", true, goal);
}

// Shows the active goal with its notes but archived goals by title alone, in stored order, oldest
// first. The details carry just the active goal, so the archive is visible only in the text.
ToolOutcome list() {
  auto state = load_goal_state();
  if (!state) return ToolOutcome::failure(state.error());
  std::string text = "## 🎯 Goals\n";
  if (state->active) {
    const Goal& goal = *state->active;
    text += "- **" + goal.title + "** (" + goal.status + "): " + notes_or_placeholder(goal);
  } else {
    text += "_No active goal._";
  }
  if (!state->archived.empty()) {
    text += "\n\n### Archived";
    for (const Goal& goal : state->archived) text += "\n- ~~" + goal.title + "~~";
  }
  return answer(text, "list", state->active.has_value(), state->active);
}

// Checks only that a title was given; create_goal gets it as it came, and its error becomes the
// tool's failure.
ToolOutcome start(const Value& arguments, int64_t now) {
  auto title = text_argument(arguments, "title");
  if (!title) return ToolOutcome::failure("goal title is required");
  const std::string notes = text_argument(arguments, "notes").value_or("");
  std::optional<uint32_t> max_turns;
  // Zero is read like an omitted argument and leaves the goal without a turn budget. Larger counts
  // than uint32_t holds are clamped, so the cast cannot cut off high bits.
  if (auto turns = json::unsigned_member(arguments, "maxTurns"); turns && *turns != 0) {
    max_turns = static_cast<uint32_t>(std::min(*turns, kU32Max));
  }
  std::optional<int64_t> deadline;
  if (auto minutes = json::unsigned_member(arguments, "maxMinutes"); minutes && *minutes != 0) {
    // The deadline is a point in time: 30 minutes give now + 1800000. The sum saturates instead of
    // overflowing.
    deadline = saturating_add(now, minutes_to_ms(std::min(*minutes, kU32Max)));
  }
  auto goal = create_goal(*title, notes, max_turns, deadline, now);
  if (!goal) return ToolOutcome::failure(goal.error());
  return answer("## 🎯 Goal started\n\n**" + goal->title + "**\n\n" + notes_or_placeholder(*goal) +
                    "\n\n_" + goal_budget_line(*goal, now) + "_",
                "start", true, *goal);
}

// Both optionals go on to update_goal unchanged, so it can tell a field that was left out from one
// set to an empty string.
ToolOutcome update(const Value& arguments, int64_t now) {
  auto notes = text_argument(arguments, "notes");
  auto status = text_argument(arguments, "status");
  if (!notes && !status) return ToolOutcome::failure("update requires `notes` and/or `status`");
  auto goal = update_goal(notes, status, now);
  if (!goal) return ToolOutcome::failure(goal.error());
  return answer("## 🎯 Goal updated\n\n**" + goal->title + "**  (" + goal->status + ")\n\n" +
                    notes_or_placeholder(*goal) + "\n\n" + goal_budget_line(*goal, now),
                "update", true, *goal);
}

// Shared by pause and resume: an update that passes no notes and a fixed status, so both go
// through the same update_goal path as the update action.
ToolOutcome set_status(const char* status, const char* action, const char* heading, int64_t now) {
  auto goal = update_goal(std::nullopt, std::string(status), now);
  if (!goal) return ToolOutcome::failure(goal.error());
  return answer(std::string("## 🎯 ") + heading + "\n\n**" + goal->title + "**", action, true,
                *goal);
}

// Each budget is handled on its own, and an argument that is absent becomes keep(), so changing
// one budget leaves the other as it was.
ToolOutcome limit(const Value& arguments, int64_t now) {
  auto turns = json::unsigned_member(arguments, "maxTurns");
  auto minutes = json::unsigned_member(arguments, "maxMinutes");
  if (!turns && !minutes) {
    return ToolOutcome::failure("limit requires `maxTurns` and/or `maxMinutes`");
  }
  // The tool cannot clear a turn budget: 0 counts as 1.
  const BudgetChange turn_change =
      turns ? BudgetChange::set(static_cast<int64_t>(std::clamp<uint64_t>(*turns, 1, kU32Max)))
            : BudgetChange::keep();
  BudgetChange deadline_change = BudgetChange::keep();
  if (minutes) {
    // Zero minutes clear the deadline, unlike zero turns above. Other values are passed as a
    // duration together with `now`, whereas start() computes the finished deadline itself.
    deadline_change =
        *minutes == 0 ? BudgetChange::clear() : BudgetChange::set(minutes_to_ms(*minutes));
  }
  auto goal = set_goal_budget(turn_change, deadline_change, now);
  if (!goal) return ToolOutcome::failure(goal.error());
  return answer(
      "## 🎯 Goal budget updated\n\n**" + goal->title + "**\n\n" + goal_budget_line(*goal, now),
      "limit", true, *goal);
}

// The goal returned is the one just archived; it still fills the details, but `active` is false
// because the slot is now empty.
ToolOutcome complete(int64_t now) {
  auto goal = complete_active_goal(now);
  if (!goal) return ToolOutcome::failure(goal.error());
  return answer("## ✅ Goal complete\n\n**" + goal->title +
                    "**  \n\nArchived. The goal is no longer injected into context.",
                "complete", false, *goal);
}

}  // namespace

// Action names match in any letter case, and an action that is missing or not a string means
// "show". "status" works as a second name for show. An unknown name is reported in its lowercased
// form.
ToolOutcome run_goal_tool(const Value& arguments) {
  const std::string action =
      text::unicode_lowercase(text_argument(arguments, "action").value_or("show"));
  // Read once, so that the stored times and the budget line of one call are based on the same
  // moment.
  const int64_t now = now_ms();
  if (action == "show" || action == "status") return show(now);
  if (action == "list") return list();
  if (action == "start") return start(arguments, now);
  if (action == "update") return update(arguments, now);
  if (action == "pause") return set_status("paused", "pause", "Goal paused", now);
  if (action == "resume") return set_status("active", "resume", "Goal resumed", now);
  if (action == "limit") return limit(arguments, now);
  if (action == "complete") return complete(now);
  return ToolOutcome::failure("unknown goal action: " + action);
}

}  // namespace qel::goal
