// The subagent tool through the real entry: argument rules, clamps, the
// child's selection, progress, and every way a child run ends, with no
// process of the child's tree left afterwards.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "child_run_support.hpp"
#include "qel/harness/child_mode.hpp"
#include "qel/harness/processes.hpp"
#include "qel/json/json.hpp"

namespace qel::orchestrator::testing {
namespace {

using namespace std::chrono_literals;
using harness::testing::TempDir;

const std::vector<std::string> kBaseArgv = {"-p", "--no-session", "--exclude-tools",
                                            "subagent,plan,dispatch"};

// Waits up to `patience` until the child of a run has exited. It leads the
// run's group: a live descendant whose group has lost its leader shows it.
bool a_child_has_exited(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    for (const harness::testing::Sighting& one :
         harness::testing::descendants_mentioning(::getpid(), "")) {
      if (one.group != one.pid && one.group != ::getpgrp() &&
          !harness::testing::process_live(one.group)) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class OrchestratorSubagent : public OrchestratorChildTest {
 protected:
  void SetUp() override {
    OrchestratorChildTest::SetUp();
    load();
  }

  // The header line and the child's report of one successful call.
  struct Ran {
    std::string header;
    Value report;
  };
  Ran ran(const ToolOutcome& outcome) {
    EXPECT_EQ(outcome.status, 1u) << outcome.text;
    const std::string text = tool_reply(outcome).content;
    const size_t newline = text.find('\n');
    Ran result{text.substr(0, newline), nullptr};
    if (newline != std::string::npos) {
      auto report = json::parse(text.substr(newline + 1));
      if (report) result.report = *report;
    }
    return result;
  }
};

TEST_F(OrchestratorSubagent, ArgumentErrorsComeBeforeAnyChild) {
  struct Case {
    const char* name;
    std::string raw;
    std::string error;
  };
  const std::string padded = std::string(19990, 'x') + std::string(15, ' ');
  const std::vector<Case> cases = {
      {"absent", R"({})", "missing string parameter `task`"},
      {"not a string", R"({"task":5})", "missing string parameter `task`"},
      {"not JSON", "{task", "missing string parameter `task`"},
      {"blank", R"({"task":" \t\n"})", "task must not be empty"},
      {"unicode blank", "{\"task\":\"\xE3\x80\x80\"}", "task must not be empty"},
      {"too long", R"({"task":")" + std::string(20001, 'x') + R"("})",
       "task must be at most 20000 bytes"},
      {"padded past the limit", R"({"task":")" + padded + R"("})",
       "task must be at most 20000 bytes"},
  };
  for (const Case& c : cases) {
    ToolOutcome outcome = call_raw("subagent", c.raw);
    EXPECT_EQ(outcome.status, 2u) << c.name;
    EXPECT_EQ(outcome.text, c.error) << c.name;
  }
  EXPECT_TRUE(host_->actions().empty()) << "no lookup before the arguments are read";
}

TEST_F(OrchestratorSubagent, TheChildGetsTheTaskOnStdinTheCommandLineAndTheEnvironment) {
  const std::string task = "  fix the build\n\twith care  ";
  Ran result = ran(call("subagent", Value{{"task", task}}));
  EXPECT_EQ(result.header, "[subagent role=worker turns<=8 timeout=300s provider=- model=-]");
  EXPECT_EQ(result.report["argv"], Value(kBaseArgv));
  EXPECT_EQ(result.report["env"],
            (Value{{"QEL_MAX_TURNS_PER_RUN", "8"}, {"QEL_ORCHESTRATOR_SUBAGENT", "1"}}));
  EXPECT_EQ(result.report["stdin"], task) << "the task is passed untrimmed, with no newline";
}

TEST_F(OrchestratorSubagent, TurnsAndTimeoutAreClampedOrDefaulted) {
  struct Case {
    std::string extra;  // JSON members after the task
    uint64_t turns;
    uint64_t timeout;
    std::string role;
  };
  const std::vector<Case> cases = {
      {R"("maxTurns":0,"timeoutSeconds":0)", 1, 10, "worker"},
      {R"("maxTurns":33,"timeoutSeconds":5000)", 32, 1800, "worker"},
      {R"("maxTurns":32,"timeoutSeconds":1800)", 32, 1800, "worker"},
      {R"("maxTurns":-1,"timeoutSeconds":-5)", 8, 300, "worker"},
      {R"("maxTurns":2.5,"timeoutSeconds":1e2)", 8, 300, "worker"},
      {R"("maxTurns":"5","timeoutSeconds":"60","role":7)", 8, 300, "worker"},
      {R"("maxTurns":5,"timeoutSeconds":60,"role":" lead ")", 5, 60, " lead "},
      {R"("maxTurns":1,"timeoutSeconds":10,"role":"")", 1, 10, ""},
  };
  for (const Case& c : cases) {
    Ran result = ran(call_raw("subagent", R"({"task":"t",)" + c.extra + "}"));
    EXPECT_EQ(result.header, "[subagent role=" + c.role + " turns<=" + std::to_string(c.turns) +
                                 " timeout=" + std::to_string(c.timeout) + "s provider=- model=-]")
        << c.extra;
    EXPECT_EQ(result.report["env"]["QEL_MAX_TURNS_PER_RUN"], std::to_string(c.turns)) << c.extra;
  }
}

TEST_F(OrchestratorSubagent, ProgressShowsTheRoleOnceThenNothingUntilTheResult) {
  struct Case {
    Value arguments;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Value{{"task", "#qel-child sleep=300"}}, "[subagent] running (role=worker)"},
      {Value{{"task", "#qel-child sleep=300"}, {"role", ""}}, "[subagent] running (role=)"},
  };
  for (const Case& c : cases) {
    ToolOutcome outcome = call("subagent", c.arguments);
    ASSERT_EQ(outcome.status, 1u) << outcome.text;
    std::vector<std::string> shown;
    for (const auto& poll : outcome.polls) {
      if (poll.status == 0 && !poll.text.empty()) shown.push_back(tool_reply(poll).content);
    }
    EXPECT_EQ(shown, std::vector<std::string>{c.line + kEllipsis});
  }
}

TEST_F(OrchestratorSubagent, TheSelectionMatrixWithAndWithoutAContext) {
  const Value context = {{"model", {{"provider", " ctx-p "}, {"id", "ctx-m"}}}};
  struct Case {
    const char* name;
    Value host_context;  // what action 23 answers; empty: a refusal
    Value arguments;
    bool omit_context;
    std::vector<std::string> options;  // after the fixed arguments
    std::string provider, model;       // in the header
  };
  const std::vector<Case> cases = {
      {"inherited",
       context,
       Value::object(),
       false,
       {"--provider", "ctx-p", "--model", "ctx-m"},
       "ctx-p",
       "ctx-m"},
      {"provider alone drops the context's model",
       context,
       Value{{"provider", "p"}},
       false,
       {"--provider", "p"},
       "p",
       "-"},
      {"model alone", context, Value{{"model", " m "}}, false, {"--model", "m"}, "-", "m"},
      {"both",
       context,
       Value{{"provider", "p"}, {"model", "m"}},
       false,
       {"--provider", "p", "--model", "m"},
       "p",
       "m"},
      {"blank texts count as absent",
       context,
       Value{{"provider", "  "}, {"model", 3}},
       false,
       {"--provider", "ctx-p", "--model", "ctx-m"},
       "ctx-p",
       "ctx-m"},
      {"no runtimeHandle", context, Value::object(), true, {}, "-", "-"},
      {"refused lookup", Value::object(), Value::object(), false, {}, "-", "-"},
      {"model not an object", Value{{"model", "x"}}, Value::object(), false, {}, "-", "-"},
      {"blank id",
       Value{{"model", {{"provider", "p"}, {"id", " "}}}},
       Value::object(),
       false,
       {"--provider", "p"},
       "p",
       "-"},
  };
  for (const Case& c : cases) {
    HostOptions options;
    options.execution_context = c.host_context;
    load(options);
    Value arguments = c.arguments;
    arguments["task"] = "t";
    CallContext call_context;
    call_context.omit = c.omit_context;
    call_context.runtime_handle = 4242;
    Ran result = ran(call("subagent", arguments, call_context));
    std::vector<std::string> argv = kBaseArgv;
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(result.report["argv"], Value(argv)) << c.name;
    EXPECT_NE(result.header.find("provider=" + c.provider + " model=" + c.model + "]"),
              std::string::npos)
        << c.name << ": " << result.header;

    const auto actions = host_->actions();
    if (c.omit_context) {
      EXPECT_TRUE(actions.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(actions.size(), 1u) << c.name << ": one lookup per call, explicit choices or not";
    EXPECT_EQ(actions[0].action, 23u);
    EXPECT_EQ(actions[0].request, "{}");
    EXPECT_EQ(actions[0].ctx, reinterpret_cast<void*>(uintptr_t{4242}));
  }
}

TEST_F(OrchestratorSubagent, HowAChildEndsDecidesTheResult) {
  const std::string near_cap = std::string(39999, 'a');
  struct Case {
    const char* name;
    std::string task;
    Value extra;
    uint32_t status;
    std::string text;  // after the header on success
  };
  const std::vector<Case> cases = {
      {"exit 0 drops stderr", "#qel-child say=out err=oops", Value::object(), 1, "out"},
      {"non-zero with blank stderr", "#qel-child say=partial err= exit=3", Value::object(), 2,
       "subagent exited with 3 (selection=-):\npartial"},
      {"non-zero with stderr", "#qel-child say=partial err=broken exit=3", Value::object(), 2,
       "subagent exited with 3 (selection=-):\npartial\n[stderr]\nbroken"},
      {"label of a provider alone", "#qel-child say= exit=1", Value{{"provider", "p"}}, 2,
       "subagent exited with 1 (selection=p):\n"},
      {"label of both", "#qel-child say= exit=255", Value{{"provider", "p"}, {"model", "m"}}, 2,
       "subagent exited with 255 (selection=p/m):\n"},
      {"exactly 40000 bytes", "#qel-child out=40000", Value::object(), 1, std::string(40000, 'a')},
      {"50000 bytes", "#qel-child out=50000", Value::object(), 1,
       std::string(40000, 'a') + "\n[subagent output truncated]"},
      {"a character across byte 40000", "#qel-child out=39999 say=\xC3\xA9", Value::object(), 1,
       near_cap + "\n[subagent output truncated]"},
      {"a character ending at byte 40000", "#qel-child out=39998 say=\xC3\xA9", Value::object(), 1,
       std::string(39998, 'a') + "\xC3\xA9"},
      {"invalid UTF-8 repaired", "#qel-child say=\xFF", Value::object(), 1, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    Value arguments = c.extra;
    arguments["task"] = c.task;
    ToolOutcome outcome = call("subagent", arguments);
    ASSERT_EQ(outcome.status, c.status) << c.name << ": " << outcome.text.substr(0, 200);
    if (c.status == 1) {
      const std::string text = tool_reply(outcome).content;
      EXPECT_EQ(text.substr(text.find('\n') + 1), c.text) << c.name;
    } else {
      EXPECT_EQ(outcome.text, c.text) << c.name;
    }
  }
}

TEST_F(OrchestratorSubagent, TimeOutsKillTheWholeTree) {
  // Both run at once: each takes the shortest budget, ten seconds.
  ToolOutcome waiting, collecting;
  std::thread first([&] {
    waiting = call("subagent", Value{{"task", "#qel-child sleep=30000"}, {"timeoutSeconds", 10}});
  });
  std::thread second([&] {
    collecting =
        call("subagent", Value{{"task", "#qel-child grandchild=30000"}, {"timeoutSeconds", 10}});
  });
  first.join();
  second.join();
  EXPECT_EQ(waiting.status, 2u);
  EXPECT_EQ(waiting.text, "subagent timed out after 10s");
  EXPECT_EQ(collecting.status, 2u);
  EXPECT_EQ(collecting.text, "subagent timed out while collecting output");
}

TEST_F(OrchestratorSubagent, ADescendantThatLetsGoIsKilledAtTheEnd) {
  // The grandchild holds stdout for a moment and the run waits for it.
  Ran result = ran(call("subagent", Value{{"task", "#qel-child grandchild=300 say=done"}}));
  EXPECT_EQ(result.header.substr(0, 10), "[subagent ");
}

// A descendant that left the group (setsid) or lost its parent (a double
// fork) ends with the run like a plain one.
TEST_F(OrchestratorSubagent, NothingTheChildLeftBehindOutlivesTheRun) {
  TempDir dir("qel-orch-escapees");
  Ran result = ran(call(
      "subagent", Value{{"task", "#qel-child escapees=" + dir.path().string() + " say=done"}}));
  EXPECT_EQ(result.header.substr(0, 10), "[subagent ");
  const std::vector<pid_t> escapees = harness::testing::read_escapees(dir.path());
  for (pid_t pid : escapees) ASSERT_GT(pid, 0);
  EXPECT_TRUE(harness::testing::all_gone(escapees));
}

TEST_F(OrchestratorSubagent, CancelEndsTheRunWithinASlice) {
  TempDir dir("qel-orch-cancel");
  const std::string exited = (dir / "exited").string();
  struct Case {
    const char* name;
    std::string task;
    size_t live;  // processes of the tree once the run is where the case cancels it
    std::string error;
  };
  const std::vector<Case> cases = {
      {"while waiting", "#qel-child sleep=30000", 1, "subagent cancelled"},
      {"while collecting", "#qel-child grandchild=30000 touch=" + exited, 1, "cancelled"},
  };
  for (const Case& c : cases) {
    std::chrono::steady_clock::time_point cancelled_at{};
    CallContext context;
    uint64_t token = 0;
    context.on_start = [&](uint64_t started) { token = started; };
    context.on_poll = [&](const harness::PollOutcome& poll) {
      if (poll.text.empty() || cancelled_at != std::chrono::steady_clock::time_point{}) return;
      // The progress line comes just before the start: wait for the child
      // to sleep, or to have exited behind its grandchild.
      const auto until = std::chrono::steady_clock::now() + 5s;
      const bool collecting = c.task.find("touch=") != std::string::npos;
      while (
          std::chrono::steady_clock::now() < until &&
          (tree_processes().size() != c.live || (collecting && !std::filesystem::exists(exited)))) {
        std::this_thread::sleep_for(10ms);
      }
      // An exiting child drops its environment before it has exited (slowly
      // under a sanitizer): wait for its exit, then leave the run a moment
      // to see it.
      if (collecting) {
        EXPECT_TRUE(a_child_has_exited(5s)) << c.name;
      }
      std::this_thread::sleep_for(500ms);
      cancelled_at = std::chrono::steady_clock::now();
      EXPECT_TRUE(host_->cancel("subagent", token));
    };
    ToolOutcome outcome = call("subagent", Value{{"task", c.task}}, context);
    EXPECT_EQ(outcome.status, 2u) << c.name;
    EXPECT_EQ(outcome.text, c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s) << c.name;
  }
}

TEST_F(OrchestratorSubagent, AChildThatCannotStartIsAnErrorOfTheStart) {
  // The undefined-behaviour checker needs a pipe the first time it checks an
  // object of a type (see below), and the host's thread checks the call's
  // record while the worker thread takes the last descriptors: one call with
  // descriptors to spare first lets it check this path's types then.
  call("subagent", Value{{"task", "t"}});
  // With almost no descriptor left, the child's pipes cannot all be made.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  // One pipe's worth is left free. The undefined-behaviour checker opens a
  // pipe to test that memory is readable before it trusts a vtable, and with
  // no descriptor at all it reports every object it checks as having an
  // invalid vptr. The child's first pipe takes these two; its second fails.
  for (int spare = 0; spare < 2 && !filler.empty(); ++spare) {
    ::close(filler.back());
    filler.pop_back();
  }
  ToolOutcome outcome = call("subagent", Value{{"task", "t"}});
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(outcome.status, 2u);
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(outcome.text.rfind("failed to start subagent `" + self + "`: ", 0), 0u) << outcome.text;
}

}  // namespace
}  // namespace qel::orchestrator::testing
