// The `goal` command: its sub-commands, budgets, durations and the goal
// run it starts.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "goal_fixture.hpp"
#include "qel/harness/plugin_fixture.hpp"

namespace qel::goal::testing {
namespace {

class GoalCommand : public GoalTest {};

TEST_F(GoalCommand, WithoutAGoal) {
  const std::string no_goal = "🎯 No active goal. Start one with `/goal start <title>`.";
  EXPECT_EQ(command(""), no_goal);
  // Sub-command names are read without regard to case, so "Status" works like "status".
  EXPECT_EQ(command("Status"), no_goal);
  // The usage text itself is pinned by tests/golden/help.txt: here, that
  // every sub-command has its line, and that the help word is read as any other.
  const std::string usage = command("help");
  EXPECT_EQ(command("HELP me"), usage);
  std::istringstream lines(usage);
  std::vector<std::string> commands;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("/goal", 0), 0u) << line;
    // Keeps only the part before the first double space, the command's syntax, so that a
    // sub-command named merely in a description does not count as having its line.
    commands.push_back(line.substr(0, line.find("  ")));
  }
  for (const char* sub :
       {"start", "pause", "resume", "stop", "turns", "time", "limit", "clear", "list", "help"}) {
    EXPECT_TRUE(std::any_of(
        commands.begin(), commands.end(),
        [&](const std::string& c) { return c.find(std::string(" ") + sub) != std::string::npos; }))
        << sub << " has no line in\n"
        << usage;
  }
  EXPECT_EQ(command("list"), "🎯 Goals\n• (no active goal)");
  for (const char* sub :
       {"pause", "resume", "stop", "done", "complete", "turns 3", "time 5m", "limit 3", "clear"}) {
    EXPECT_EQ(command(sub), "⚠️ no active goal — start one first") << sub;
  }
  // Everything after -n belongs to the notes, which leaves an empty title.
  EXPECT_EQ(command("start -n only notes"), "⚠️ goal title is required");
  // None of the refused commands above may have written a state.
  EXPECT_TRUE(stored_states().empty());
}

TEST_F(GoalCommand, ManagesTheGoal) {
  // Starts with 12 turns used under a limit of 10 and with blank notes, so the next reply shows
  // both the capped count and the placeholder for notes.
  seed(goals_json(goal_json("Tidy up", "active", "  ", 12, 10)));
  EXPECT_EQ(command("show"),
            "🎯 Tidy up\nstatus: active\nnotes: (no notes)\nturns 10/10 · time unlimited");
  EXPECT_EQ(command("PAUSE"), "⏸️ Paused: Tidy up");
  // Pausing a paused goal is no error and gives the same reply.
  EXPECT_EQ(command("pause"), "⏸️ Paused: Tidy up");
  EXPECT_EQ(command("resume"), "▶️ Resumed: Tidy up");
  // Zero removes the limit, and the real count of 12 shows again instead of the capped 10.
  EXPECT_EQ(command("turns 0"), "Budget updated: turns 12 (unlimited) · time unlimited");
  EXPECT_EQ(command("turns +20"), "Budget updated: turns 12/20 · time unlimited");
  // A bare number is read as minutes: 90 minutes are 5400000 ms, shown as 1h30m.
  EXPECT_EQ(command("time 90"), "Budget updated: turns 12/20 · 1h30m left");
  EXPECT_EQ(command("time 0"), "Budget updated: turns 12/20 · time unlimited");
  // Words after the duration are ignored by this sub-command.
  EXPECT_EQ(command("limit 30 2h extra"), "Budget updated: turns 12/30 · 2h0m left");
  // The deadline stays where it was: at most two hours are left now.
  const std::string kept = command("limit 40");
  EXPECT_TRUE(kept == "Budget updated: turns 12/40 · 1h59m left" ||
              kept == "Budget updated: turns 12/40 · 2h0m left")
      << kept;
  // Only the start is compared, because the time left depends on when the command runs.
  EXPECT_EQ(command("list").rfind("🎯 Goals\n• Tidy up (active) — turns 12/40 · ", 0), 0u);
  EXPECT_EQ(command("limit 0 0"), "Budget updated: turns 12 (unlimited) · time unlimited");
  // A limit below the turns already used is accepted and shown as 5/5; setting a budget does not
  // itself pause the goal, and the next turn end would do so.
  EXPECT_EQ(command("limit 5 90s"), "Budget updated: turns 5/5 · 1m30s left");
  EXPECT_EQ(command("clear"), "Budget cleared: turns 12 (unlimited) · time unlimited");
  EXPECT_EQ(command("stop"), "✅ Completed: Tidy up");
  EXPECT_EQ(command("list"), "🎯 Goals\n• (no active goal)\narchived: 1\n  – Tidy up");
}

TEST_F(GoalCommand, BadBudgetsLeaveTheGoalAlone) {
  seed(goals_json(goal_json("Budget", "active", "", 0, 7)));
  struct Case {
    const char* args;
    std::string reply;
  };
  // A bare number means minutes only when it stands alone, so "1h30" lacks a unit. The time
  // argument is taken whole, so the space in "1h 30m" is reported as a unit. 4294967296 is one
  // more than a 32-bit count can hold, and the é row checks that a multi-byte character is
  // reported whole. Errors from "limit" carry no warning sign, unlike those from "turns" and
  // "time".
  const Case cases[] = {
      {"turns", "⚠️ `` is not a turn count"},
      {"turns -3", "⚠️ `-3` is not a turn count"},
      {"turns 3 4", "⚠️ `3 4` is not a turn count"},
      {"turns +", "⚠️ `+` is not a turn count"},
      {"turns 4294967296", "⚠️ `4294967296` is not a turn count"},
      {"time", "⚠️ empty duration"},
      {"time 1h 30m", "⚠️ unknown duration unit ` ` (use s/m/h/d)"},
      {"time 1h30", "⚠️ duration `1h30` is missing a unit (s/m/h/d)"},
      {"time h", "⚠️ invalid duration `h`"},
      {"time 1.5h", "⚠️ unknown duration unit `.` (use s/m/h/d)"},
      {"time 5w", "⚠️ unknown duration unit `w` (use s/m/h/d)"},
      {"time 1h-5m", "⚠️ unknown duration unit `-` (use s/m/h/d)"},
      {"time 5é", "⚠️ unknown duration unit `é` (use s/m/h/d)"},
      {"time 99999999999999999999s", "⚠️ invalid duration `99999999999999999999s`"},
      {"limit", "Usage: /goal limit <turns> [duration]"},
      {"limit x", "`x` is not a turn count"},
      {"limit 3 soon", "invalid duration `soon`"},
      {"limit 3 1x", "unknown duration unit `x` (use s/m/h/d)"},
  };
  for (const Case& c : cases) EXPECT_EQ(command(c.args), c.reply) << c.args;
  // The original 7 turns and the absent deadline show that no refused command changed part of the
  // budget.
  EXPECT_EQ(command("show"),
            "🎯 Budget\nstatus: active\nnotes: (no notes)\nturns 0/7 · time unlimited");
}

TEST_F(GoalCommand, Durations) {
  seed(goals_json(goal_json("Timed")));
  struct Case {
    const char* args;
    std::string left;
  };
  // Parts add up, so "1m1m" is two minutes and "1d12h" is 36 hours. In the last row the hours
  // depend on the clock, so only the ending is checked; a deadline wrapped into the past would
  // read "time is up" and fail.
  const Case cases[] = {
      {"time 1h30m", "1h30m left"},
      {"time 90s", "1m30s left"},
      {"time 2H", "2h0m left"},
      {"time 1d12h", "36h0m left"},
      {"time +2", "2m0s left"},
      {"time 1m1m", "2m0s left"},
      {"time -5", "time unlimited"},           // a negative duration sets no deadline
      {"time 9223372036854775807", "m left"},  // minutes saturate, no wrap into the past
  };
  for (const Case& c : cases) {
    const std::string reply = command(c.args);
    EXPECT_NE(reply.find(c.left), std::string::npos) << c.args << ": " << reply;
  }
}

TEST_F(GoalCommand, StartsAGoalRun) {
  // The paused goal is there to be displaced: starting a new one must move it to the archive.
  seed(goals_json(goal_json("Older", "paused", "", 3)));
  // Only the address matters: it is passed as the command's context and must arrive unchanged with
  // the work message.
  int marker = 0;
  const std::string reply = command("Fix the flaky test --notes check CI first", &marker);
  EXPECT_EQ(
      reply,
      "🎯 Goal started: Fix the flaky test\nturns 0 (unlimited) · time unlimited\nℹ️ Goal "
      "recorded; the first work run is starting in the background.");
  auto sent = sent_work_message();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->request,
            R"({"text":"Work on the active goal: Fix the flaky test\nNotes: check CI first"})");
  EXPECT_EQ(sent->ctx, &marker);
  // The state and its message were written before the work message.
  const auto actions = new_actions();
  std::vector<uint32_t> order;
  for (const auto& action : actions) order.push_back(action.action);
  // The whole list is compared, so a second branch read or a repeated state entry fails the test
  // as well as a wrong order.
  EXPECT_EQ(order, (std::vector<uint32_t>{kGetSessionBranch, kAppendEntry, kAppendEntry,
                                          kSendUserMessage}));
  const Value stored = stored_states().at(0);
  EXPECT_EQ(stored["archived"][0]["title"], "Older");
  EXPECT_EQ(stored["active"]["notes"], "check CI first");
}

// The host may be done with the plug-in as soon as the command answered
// (the command as its last act): the work message, slow as the host may
// be to take it, is sent and its reply given back before that.
TEST_F(GoalCommand, NothingOfTheStartReachesTheHostAfterTheReply) {
  script_ = [](uint32_t action, const std::string&) -> std::optional<harness::ActionReply> {
    // The delay makes a command that answered without waiting for the send fail the checks below.
    // Returning nullopt leaves the reply itself to the host.
    if (action == kSendUserMessage) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::nullopt;
  };
  for (const char* args : {"Ship it", "start Ship it --notes today"}) {
    SCOPED_TRACE(args);
    // Moves the mark so that the second pass cannot be satisfied by the work message of the first.
    mark();
    EXPECT_NE(command(args).find("🎯 Goal started: Ship it"), std::string::npos);
    EXPECT_TRUE(sent_work_message().has_value());
    expect_no_breach(*host_);
  }
  // The count is taken before the host is destroyed and compared after, so only calls arriving
  // during or after its destruction fail the test.
  const size_t late_before = harness::late_calls().size();
  host_.reset();
  EXPECT_EQ(harness::late_calls().size(), late_before);
}

TEST_F(GoalCommand, StartArgumentForms) {
  struct Case {
    const char* args;
    std::string work;
  };
  // A later notes option replaces an earlier one, so "-n a --notes b c" keeps "b c". An unknown
  // flag ends the notes and returns to the title, giving "T --flag b". Quotes are kept as plain
  // text, blank notes add no line to the message, and U+0085 separates words because it is Unicode
  // white space.
  const Case cases[] = {
      {"start Plain title", "Work on the active goal: Plain title"},
      {"start Blank --notes   ", "Work on the active goal: Blank"},
      {"start T -n a --notes b c", "Work on the active goal: T\nNotes: b c"},
      {"start T --notes a --flag b", "Work on the active goal: T --flag b\nNotes: a"},
      {"start T --notes \"quoted words\"", "Work on the active goal: T\nNotes: \"quoted words\""},
      {"Refactor\u0085the parser", "Work on the active goal: Refactor the parser"},
      {"START lowercase keyword", "Work on the active goal: lowercase keyword"},
      {"Start Not a keyword", "Work on the active goal: Not a keyword"},
  };
  // The mark is not moved between cases, so each case looks for the message one further along.
  size_t n = 0;
  for (const Case& c : cases) {
    (void)command(c.args);
    auto sent = sent_work_message(++n);
    ASSERT_TRUE(sent.has_value()) << c.args;
    EXPECT_EQ(parse_json(sent->request)["text"], c.work) << c.args;
  }
}

TEST_F(GoalCommand, AFailedWorkMessageGoesToStandardError) {
  struct Case {
    harness::ActionReply reply;
    std::string line;
  };
  // The first row has a failed status without text, so the error names the action; the second
  // passes the host's text on. The third line ends before the parser's reason and is matched as a
  // prefix. A blank reply with status 0 counts as success and must print nothing.
  const Case cases[] = {
      {{1, "", true},
       "qel-goal: failed to start goal run: runtime action SendUserMessage failed\n"},
      {{1, "no session"}, "qel-goal: failed to start goal run: no session\n"},
      {{0, "not json"}, "qel-goal: failed to start goal run: invalid runtime response: "},
      {{0, "  "}, ""},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    script_ = [&](uint32_t action, const std::string&) -> std::optional<harness::ActionReply> {
      if (action == kSendUserMessage) return c.reply;
      return std::nullopt;
    };
    std::string written;
    {
      harness::testing::StderrCapture capture;
      EXPECT_NE(command("start Go").find("🎯 Goal started: Go"), std::string::npos);
      // Checked inside the capture, so the send has been answered before the captured text is
      // read.
      ASSERT_TRUE(sent_work_message(++n).has_value());
      written = capture.text();
    }
    // Silence needs its own comparison, since an empty prefix would match whatever was written.
    if (c.line.empty()) {
      EXPECT_EQ(written, "");
    } else {
      EXPECT_EQ(written.rfind(c.line, 0), 0u) << written;
      EXPECT_EQ(written.back(), '\n');
    }
  }
}

class GoalFileCommand : public GoalFileTest {};

TEST_F(GoalFileCommand, WithoutAHostTheRunCannotStart) {
  std::string written;
  {
    harness::testing::StderrCapture capture;
    // Recording the goal does not need a host, so the command still reports a start; only the
    // background run fails, with the error on standard error.
    EXPECT_EQ(command("start Offline").rfind("🎯 Goal started: Offline", 0), 0u);
    written = capture.text();
  }
  EXPECT_EQ(written, "qel-goal: failed to start goal run: goal runtime is unavailable\n");
  // The title in the project file shows that the goal was stored even though no run could begin.
  EXPECT_NE(read_goals_file().find("\"Offline\""), std::string::npos);
}

}  // namespace
}  // namespace qel::goal::testing
