/*
 * Turns the text typed after `/goal` into an operation on the stored goals and a reply for the
 * user. goal_command_handler installs the host table, extracts the arguments and calls
 * run_goal_command, which picks a branch by the lower-cased first word and treats an unknown word
 * as the start of a new goal's title. Failures of the operations become reply text as well.
 * Starting a goal follows a fixed order: create it, persist it, flush the notice, then send the
 * first work message from a separate thread that is joined before the reply is built.
 */
#include "goal_command.hpp"

#include <cstdio>
#include <limits>
#include <vector>

#include "goal_notice.hpp"
#include "goal_ops.hpp"
#include "goal_record.hpp"
#include "goal_store.hpp"
#include "goal_text.hpp"
#include "host_access.hpp"
#include "qel/json/json.hpp"
#include "qel/sdk/commands.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/plugin_thread.hpp"
#include "qel/sdk/reply_slot.hpp"
#include "qel/text/unicode_case.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::goal {
namespace {

constexpr std::string_view kUsage =
    "/goal                     show status\n"
    "/goal start <title>       start a goal (--notes \"...\" optional)\n"
    "/goal <title...>          shorthand for start\n"
    "/goal pause | resume      pause / resume the active goal\n"
    "/goal stop                complete and archive the goal\n"
    "/goal turns <N>           max turns (0 clears)\n"
    "/goal time <dur>          max duration, e.g. 30m / 2h / 90s / 1h30m (0 clears)\n"
    "/goal limit <N> [<dur>]   set both budgets\n"
    "/goal clear               clear both budgets\n"
    "/goal list                list active + archived goals\n"
    "/goal help                this help";

std::string warning(std::string_view error) {
  return "⚠️ " + std::string(error);
}

bool all_digits(std::string_view text) {
  // Empty text is refused so that a lone "+" or "-", once its sign is removed, does not pass as a
  // number.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digits as a signed 64-bit value; none on overflow.
std::optional<int64_t> read_digits(std::string_view digits, bool negative) {
  int64_t value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // Negative numbers are built by subtracting digits, not by negating at the end, because the
    // lowest 64-bit value has no positive counterpart. The caller must have checked that the text
    // holds digits only.
    if (__builtin_mul_overflow(value, int64_t{10}, &value) ||
        __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t product = 0;
  // On overflow the operands still tell the sign of the true product: different signs give the
  // lower limit, equal signs the upper.
  if (__builtin_mul_overflow(a, b, &product)) return (a < 0) != (b < 0) ? kI64Min : kI64Max;
  return product;
}

// An unsigned 32-bit count: an optional "+", then digits only.
std::optional<uint32_t> parse_turn_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  auto value = read_digits(text, false);
  // The value is read in 64 bits first, so 4294967295 passes and 4294967296 is refused instead of
  // wrapping to 0.
  if (!value || *value > int64_t{std::numeric_limits<uint32_t>::max()}) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::string turn_count_text(std::string_view text) {
  return "`" + std::string(text) + "` is not a turn count";
}

// Zero means "no limit", so a budget of zero turns cannot be set through the command.
BudgetChange turn_change(uint32_t turns) {
  return turns == 0 ? BudgetChange::clear() : BudgetChange::set(turns);
}
BudgetChange deadline_change(int64_t ms) {
  return ms == 0 ? BudgetChange::clear() : BudgetChange::set(ms);
}

std::string budget_reply(const char* heading, BudgetChange turns, BudgetChange deadline) {
  // One time stamp serves both the update and the budget line, so the reply describes the goal as
  // of the moment it was changed.
  const int64_t now = now_ms();
  auto goal = set_goal_budget(turns, deadline, now);
  if (!goal) return warning(goal.error());
  return std::string(heading) + goal_budget_line(*goal, now);
}

std::string show_goal() {
  auto state = load_goal_state();
  if (!state) return warning(state.error());
  if (!state->active) return "🎯 No active goal. Start one with `/goal start <title>`.";
  const Goal& goal = *state->active;
  const std::string notes = text::is_blank(goal.notes) ? "(no notes)" : goal.notes;
  return "🎯 " + goal.title + "\nstatus: " + goal.status + "\nnotes: " + notes + "\n" +
         goal_budget_line(goal, now_ms());
}

std::string list_goals() {
  auto state = load_goal_state();
  if (!state) return warning(state.error());
  std::string text = "🎯 Goals\n";
  if (state->active) {
    const Goal& goal = *state->active;
    text += "• " + goal.title + " (" + goal.status + ") — " + goal_budget_line(goal, now_ms());
  } else {
    text += "• (no active goal)";
  }
  if (!state->archived.empty()) {
    text += "\narchived: " + std::to_string(state->archived.size());
    for (const Goal& goal : state->archived) text += "\n  – " + goal.title;
  }
  return text;
}

std::string start_reply(std::string_view text) {
  StartArguments parsed = parse_start_arguments(text);
  auto started = start_goal_run(parsed.title, parsed.notes.value_or(""));
  return started ? std::move(*started) : warning(started.error());
}

std::string set_status(const char* status, const char* heading) {
  auto goal = update_goal(std::nullopt, std::string(status), now_ms());
  if (!goal) return warning(goal.error());
  return heading + goal->title;
}

// Nothing is stored until both words have parsed, so "20 xyz" leaves the turn limit as it was.
// "20" alone keeps the present deadline, "20 0" clears it, and words after the second are ignored.
std::string limit_reply(std::string_view rest) {
  const std::vector<std::string_view> words = split_words(rest);
  if (words.empty()) return "Usage: /goal limit <turns> [duration]";
  auto turns = parse_turn_count(words[0]);
  if (!turns) return turn_count_text(words[0]);
  BudgetChange deadline = BudgetChange::keep();
  if (words.size() > 1) {
    auto ms = parse_duration(words[1]);
    if (!ms) return ms.error();
    deadline = deadline_change(*ms);
  }
  return budget_reply("Budget updated: ", turn_change(*turns), deadline);
}

// Everything the starter thread needs, held by value so that it does not depend on the command's
// local variables.
struct StarterJob {
  std::string text;
  std::optional<HostTable> table;
};

void send_goal_work_message(StarterJob job) {
  // Must come before the runtime call and stay in scope until it has returned.
  ScopedHostTable installed(std::move(job.table));
  auto sent = goal_runtime_call(abi::RuntimeAction::SendUserMessage,
                                json::Value{{"text", std::move(job.text)}});
  // A failed send is written to stderr only. send_from_starter_thread reports just whether the
  // thread could be started.
  if (!sent) {
    const std::string line = "qel-goal: failed to start goal run: " + sent.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

// The message goes from a thread of the plug-in's own, never from the
// host's thread that runs the command, and the command waits for it: once
// the command has answered, nothing of it reaches the host any more (the
// host may be done with the plug-in by then). Default stack size.
Status send_from_starter_thread(StarterJob job) {
  auto thread = sdk::start_plugin_thread(
      sdk::ThreadPolicy::guarded, "qel-goal-start",
      [job = std::move(job)]() mutable { send_goal_work_message(std::move(job)); });
  if (!thread) return std::move(thread).take_error();
  thread->join();
  return ok_status();
}

}  // namespace

// Tries the whole text as a count of minutes first, then as pairs of number and unit. "90" gives
// 90 * 60000 = 5400000, and "1h30m" gives 3600000 + 1800000, the same value. Inner spaces are not
// skipped, so "1h 30m" fails with the space as unknown unit.
Result<int64_t> parse_duration(std::string_view raw) {
  const std::string text = text::unicode_lowercase(text::trim_unicode_whitespace(raw));
  if (text.empty()) return fail("empty duration");

  std::string_view digits = text;
  // A sign counts only in the bare form: "-5" gives -300000, while "-5m" reaches the loop below
  // and fails at the hyphen.
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (all_digits(digits)) {
    // A number beyond 64 bits is not answered here. It falls through to the loop, which collects
    // its digits and ends with the "missing a unit" error.
    if (auto minutes = read_digits(digits, negative)) return saturating_mul(*minutes, 60000);
  }

  int64_t total = 0;
  std::string collected;
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c >= '0' && c <= '9') {
      collected.push_back(c);
      ++at;
      continue;
    }
    int64_t unit = 0;
    switch (c) {
      case 's':
        unit = 1000;
        break;
      case 'm':
        unit = 60000;
        break;
      case 'h':
        unit = 3600000;
        break;
      case 'd':
        unit = 86400000;
        break;
      default: {
        // Name the whole character, not one byte of it.
        const size_t length = text::scalar_length_at(text, at);
        return fail("unknown duration unit `" + text.substr(at, length) + "` (use s/m/h/d)");
      }
    }
    // A unit without digits before it, as the m in "1hm", and a count that overflows end in the
    // same error.
    auto count = collected.empty() ? std::nullopt : read_digits(collected, false);
    if (!count) return fail("invalid duration `" + text + "`");
    // Units may come in any order and may repeat, so "30m30m" adds up to one hour. The sum stops
    // at the limit instead of wrapping.
    total = saturating_add(total, saturating_mul(*count, unit));
    collected.clear();
    ++at;
  }
  // Digits left after the last unit, as in "1h30", are refused instead of being given a unit.
  if (!collected.empty()) return fail("duration `" + text + "` is missing a unit (s/m/h/d)");
  return total;
}

StartArguments parse_start_arguments(std::string_view text) {
  std::vector<std::string_view> title_words;
  // Optional so that a missing flag and a flag without words stay apart: the first leaves notes
  // unset, the second gives an empty string.
  std::optional<std::vector<std::string_view>> notes_words;
  bool in_notes = false;
  for (std::string_view word : split_words(text)) {
    if (in_notes) {
      // The word that ends the notes is not dropped but goes on to the checks below. "Ship it
      // --notes a b --soon" gives the title "Ship it --soon" and the notes "a b". A "-n" inside
      // the notes has one hyphen and stays a note word.
      if (word.size() >= 2 && word.substr(0, 2) == "--") {
        in_notes = false;
      } else {
        notes_words->push_back(word);
        continue;
      }
    }
    if (word == "--notes" || word == "-n") {
      // Starts from an empty list each time, so a second "--notes" replaces the notes collected
      // before it.
      notes_words.emplace();
      in_notes = true;
      continue;
    }
    title_words.push_back(word);
  }
  auto join = [](const std::vector<std::string_view>& words) {
    std::string joined;
    for (std::string_view word : words) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    return joined;
  };
  StartArguments parsed;
  parsed.title = join(title_words);
  if (notes_words) parsed.notes = join(*notes_words);
  return parsed;
}

Result<std::string> start_goal_run(std::string_view title, std::string_view notes) {
  const int64_t now = now_ms();
  auto goal = create_goal(title, notes, std::nullopt, std::nullopt, now);
  if (!goal) return std::move(goal).take_error();
  // The goal already exists at this point. If it cannot be persisted, the function returns before
  // any work message is sent.
  if (!retry_unsaved_goals()) return fail("unable to persist the goal state");
  flush_goal_notice();

  std::string work = "Work on the active goal: " + goal->title;
  if (!text::is_blank(goal->notes)) work += "\nNotes: " + goal->notes;
  // current_host_table() is evaluated here, on the thread that runs the command, and travels
  // inside the job to the starter thread.
  if (Status started = send_from_starter_thread({std::move(work), current_host_table()});
      !started) {
    return started.error_in("unable to start goal worker");
  }
  return "🎯 Goal started: " + goal->title + "\n" + goal_budget_line(*goal, now) +
         "\nℹ️ Goal recorded; the first work run is starting in the background.";
}

std::string run_goal_command(std::string_view args) {
  const std::string_view trimmed = text::trim_unicode_whitespace(args);
  const auto [first, rest] = split_first_word(trimmed);
  // Only the first word is lower-cased for matching; rest keeps the case of titles and notes.
  const std::string sub = text::unicode_lowercase(first);

  // An empty word is a bare `/goal`, which shows the status.
  if (sub.empty() || sub == "show" || sub == "status") return show_goal();
  if (sub == "list") return list_goals();
  if (sub == "help") return std::string(kUsage);
  if (sub == "start") return start_reply(rest);
  if (sub == "pause") return set_status("paused", "⏸️ Paused: ");
  if (sub == "resume") return set_status("active", "▶️ Resumed: ");
  if (sub == "stop" || sub == "done" || sub == "complete") {
    auto goal = complete_active_goal(now_ms());
    return goal ? "✅ Completed: " + goal->title : warning(goal.error());
  }
  if (sub == "turns") {
    auto turns = parse_turn_count(rest);
    if (!turns) return warning(turn_count_text(rest));
    return budget_reply("Budget updated: ", turn_change(*turns), BudgetChange::keep());
  }
  if (sub == "time") {
    auto ms = parse_duration(rest);
    if (!ms) return warning(ms.error());
    return budget_reply("Budget updated: ", BudgetChange::keep(), deadline_change(*ms));
  }
  if (sub == "limit") return limit_reply(rest);
  if (sub == "clear") {
    return budget_reply("Budget cleared: ", BudgetChange::clear(), BudgetChange::clear());
  }
  // Passes the whole text, not rest, because the first word belongs to the title: "Fix the parser"
  // starts a goal of that name.
  return start_reply(trimmed);
}

uint32_t goal_command_handler(const abi::HostStr* input, abi::HostStr* reply, void* ctx) {
  ScopedHostTable installed(host_table_for_call(ctx));
  // Input without readable arguments is treated as an empty command and so answers with the
  // status.
  const std::string args = sdk::command_args(input).value_or("");
  const std::string text = run_goal_command(text::trim_unicode_whitespace(args));
  // Runs after every subcommand, and while the host table is still installed, so that notices go
  // out before the reply is set.
  flush_goal_notice();
  sdk::ReplyHolder holder{reply, false};
  // The return value tells only whether the reply could be written. A command that failed still
  // returns 0, with its error in the text.
  if (!sdk::set_reply_slot(holder, sdk::command_reply_json(text))) return 1;
  return 0;
}

}  // namespace qel::goal
