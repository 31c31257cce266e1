// Calls against a stand-in program on PATH: how the program is started, the
// three messages the server gets, how its replies, noise and failures become
// the call's answer, and that nothing it started outlives the call.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "codegraph_fixture.hpp"
#include "qel/harness/child_mode.hpp"
#include "qel/harness/forking_thread.hpp"
#include "qel/harness/peak_host.hpp"
#include "qel/harness/processes.hpp"
#include "sanitizer_runtime.hpp"

namespace qel::codegraph::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kNotFound = "codegraph command not found; install @colbymchenry/codegraph";
constexpr const char* kClosed = "CodeGraph MCP process closed before responding";

class StubTest : public CodegraphTest {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", std::string(QEL_CODEGRAPH_STUB_DIR) + ":" + (path ? path : ""));
    CodegraphTest::SetUp();
  }
  void TearDown() override {
    CodegraphTest::TearDown();
    path_.reset();
  }

  // A project whose index exists, so that no init runs; `modes` go to the stub.
  std::string indexed_project(const std::string& modes = "", const std::string& name = "app") {
    const std::string dir = make_project(name);
    std::filesystem::create_directory(dir + "/.codegraph");
    if (!modes.empty()) harness::testing::write_file(dir + "/.stub-mode", modes);
    return dir;
  }

  struct Run {
    std::vector<std::string> argv;
    std::string cwd;
    std::string stdin_kind;
  };
  struct Log {
    std::vector<Run> runs;
    std::vector<std::string> input;  // the lines the server read
    int input_ends = 0;              // how many servers saw their input end
  };
  // The stub's log: "key<TAB>value" lines, a "run" line opening each start
  // and a "stdin" line closing its record. A record the stub is still
  // writing is left out: its start is not seen until it is whole.
  static Log log_of(const std::string& dir) {
    Log log;
    std::istringstream lines(harness::testing::read_file(dir + "/.stub-log"));
    for (std::string line; std::getline(lines, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string key = line.substr(0, tab);
      std::string value = line.substr(tab + 1);
      if (key == "run") log.runs.emplace_back();
      if (key == "in") log.input.push_back(std::move(value));
      if (key == "end") ++log.input_ends;
      if (log.runs.empty()) continue;
      if (key == "arg") log.runs.back().argv.push_back(std::move(value));
      if (key == "cwd") log.runs.back().cwd = std::move(value);
      if (key == "stdin") log.runs.back().stdin_kind = std::move(value);
    }
    if (!log.runs.empty() && log.runs.back().stdin_kind.empty()) log.runs.pop_back();
    return log;
  }
  static std::vector<std::string> steps_of(const std::string& dir) {
    std::vector<std::string> steps;
    for (const Run& run : log_of(dir).runs) steps.push_back(run.argv.empty() ? "" : run.argv[0]);
    return steps;
  }
  static std::vector<std::string> server_input(const std::string& dir) { return log_of(dir).input; }
  // The tools/call message the stub echoed as its result text.
  static Value echoed_call(const harness::ToolOutcome& outcome) {
    auto message = json::parse(result_text(outcome));
    return message ? (*message)["params"] : Value("<not JSON: " + outcome.text + ">");
  }

  // Polls a call every millisecond until it is final (or `tries` run out).
  harness::PollOutcome poll_until_final(const std::string& tool, uint64_t token,
                                        int tries = 10000) {
    harness::PollOutcome polled;
    for (int i = 0; i < tries; ++i) {
      auto answer = host_->poll(tool, token);
      EXPECT_TRUE(answer) << answer.error();
      if (!answer) break;
      polled = *answer;
      if (polled.status != 0) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return polled;
  }

  std::optional<ScopedEnv> path_;
};

TEST_F(StubTest, PreparesTheIndexAndSendsExactlyThreeLines) {
  const std::string dir = make_project("my-app");
  const std::string raw = R"({"query":"greet","limit":3,"projectPath":")" + dir +
                          R"(","extra":[1,2.5,"x",null],"__qel":{"cwd":"/elsewhere"}})";
  const harness::ToolOutcome first = call_raw("codegraph_search", raw);
  ASSERT_EQ(first.status, 1u) << first.text;
  // Content only, no details.
  EXPECT_EQ(harness::testing::tool_reply(first).result.size(), 1u) << first.text;
  const Value forwarded = echoed_call(first);
  EXPECT_EQ(forwarded["name"], "codegraph_search");
  EXPECT_EQ(forwarded["arguments"], *json::parse(raw));

  const std::vector<Run> runs = log_of(dir).runs;
  ASSERT_EQ(runs.size(), 3u);
  const std::vector<std::vector<std::string>> argv = {
      {"init", dir}, {"sync", dir}, {"serve", "--mcp", "--path", dir}};
  const std::vector<std::string> stdin_kinds = {"null", "null", "socket"};
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].argv, argv[i]);
    EXPECT_EQ(runs[i].cwd, dir);
    EXPECT_EQ(runs[i].stdin_kind, stdin_kinds[i]);
  }
  const std::string uri = "file://" + dir;
  EXPECT_EQ(
      server_input(dir),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","rootUri":")" +
              uri + R"(","workspaceFolders":[{"uri":")" + uri +
              R"(","name":"my-app"}],"capabilities":{},"clientInfo":{"name":"qel-codegraph","version":"0.1.9"}}})",
          R"({"jsonrpc":"2.0","method":"initialized","params":{}})",
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"codegraph_search","arguments":)" +
              raw + "}}"}));

  // The index now exists: the next call only syncs, and starts a new server.
  const harness::ToolOutcome second = call("codegraph_files", at(dir));
  ASSERT_EQ(second.status, 1u) << second.text;
  EXPECT_EQ(echoed_call(second)["name"], "codegraph_files");
  EXPECT_EQ(steps_of(dir), (std::vector<std::string>{"init", "sync", "serve", "sync", "serve"}));
}

TEST_F(StubTest, RepliesBecomeTextsOrFailures) {
  struct Case {
    std::string modes;
    uint32_t status;
    std::string text;  // the text item for status 1, the failure text for 2
  };
  const std::string big_cut = [] {
    std::string text;
    for (int i = 0; i < 25000; ++i) text += "\xC3\xA9";
    return text + "\n\n... (output truncated to 25000 characters)";
  }();
  auto lines_cut_at = [](size_t cut) {
    std::string text(25001, 'a');
    text[19999] = '\n';
    if (cut == 21000) text[21000] = '\n';
    return text.substr(0, cut) + "\n\n... (output truncated to 25000 characters)";
  };
  const Case cases[] = {
      {"mixed", 1, "first\nsecond"},
      {"cut-lines", 1, lines_cut_at(21000)},
      {"cut-lines early-line-only", 1, lines_cut_at(25000)},
      {"error-message stderr-boom", 2, "boom"},
      {"sync-fail", 2,
       "codegraph sync failed: [31mindex broken[0m\nAPI_KEY=[redacted] and api_key=[redacted]"},
      {"is-error", 2, "CodeGraph tool failed"},
      {"is-error-string", 1, R"({"content":[],"isError":"true"})"},
      {"error-message", 2, "boom"},
      {"error-code", 2, R"({"code":-32601})"},
      {"no-result", 1, "null"},
      {"big", 1, big_cut},
      {"exit", 2, kClosed},
      {"bad-utf8", 2, kClosed},
      {"stderr exit", 2,
       std::string(kClosed) +
           ": [33mwarn[0m ACCESS_TOKEN=[redacted] next\nAuthorization: Bearer [redacted] "
           "TOKEN=[redacted] TOKEN=[redacted]"},
      {"init-fail", 2,
       "codegraph init failed: [31mindex broken[0m\nAPI_KEY=[redacted] and api_key=[redacted]"},
  };
  for (const Case& c : cases) {
    const std::string dir = indexed_project(c.modes);
    if (c.modes == "init-fail") std::filesystem::remove(dir + "/.codegraph");
    const harness::ToolOutcome outcome = call("codegraph_status", at(dir));
    EXPECT_EQ(outcome.status, c.status) << c.modes << ": " << outcome.text;
    EXPECT_EQ(c.status == 1 ? result_text(outcome) : outcome.text, c.text) << c.modes;
  }
}

// However much an index step writes to standard error, only its first
// 64 KiB is kept: words written after that never reach the message.
TEST_F(StubTest, AnIndexStepKeepsTheStartOfItsErrorOutput) {
  for (const std::string step : {"init", "sync"}) {
    const std::string dir = indexed_project(step + "-fail-long", step);
    if (step == "init") std::filesystem::remove(dir + "/.codegraph");
    const harness::ToolOutcome outcome = call("codegraph_status", at(dir));
    EXPECT_EQ(outcome.status, 2u) << step;
    EXPECT_EQ(outcome.text, "codegraph " + step + " failed: [truncated]") << step;
  }
}

TEST_F(StubTest, AnIndexPathThatIsAFileIsInitialised) {
  const std::string dir = make_project();
  harness::testing::write_file(dir + "/.codegraph", "not a directory");
  const harness::ToolOutcome outcome = call("codegraph_status", at(dir));
  EXPECT_EQ(outcome.status, 1u) << outcome.text;
  EXPECT_EQ(steps_of(dir), (std::vector<std::string>{"init", "sync", "serve"}));
}

TEST_F(StubTest, LongServerErrorOutputIsCutAfterTheMessage) {
  const std::string dir = indexed_project("stderr long-stderr exit");
  const harness::ToolOutcome outcome = call("codegraph_node", at(dir));
  ASSERT_EQ(outcome.status, 2u);
  EXPECT_TRUE(outcome.text.starts_with(std::string(kClosed) + ": [33mwarn")) << outcome.text;
  EXPECT_TRUE(outcome.text.ends_with("\n\n... (output truncated to 1000 characters)"))
      << outcome.text;
  EXPECT_LT(outcome.text.size(), 1200u);
}

// A server may write far more to its standard error than is kept: it is
// read to its end, so the server neither blocks nor dies on the pipe, and
// only its beginning reaches a failure text.
TEST_F(StubTest, AServerFloodingItsErrorOutputStillAnswers) {
  const std::string dir = indexed_project("stderr-flood");
  const harness::ToolOutcome answered = call("codegraph_search", at(dir));
  EXPECT_EQ(answered.status, 1u) << answered.text;

  const std::string failing = indexed_project("stderr-flood error-message", "failing");
  const harness::ToolOutcome failed = call("codegraph_search", at(failing));
  ASSERT_EQ(failed.status, 2u);
  EXPECT_TRUE(failed.text.starts_with("boom: flood-0123456789abcdef")) << failed.text;
  EXPECT_TRUE(failed.text.ends_with("\n\n... (output truncated to 1000 characters)"))
      << failed.text;
}

// A line is kept only up to the MCP transport's limit: a server that never
// ends its line fails the call with a text that names the limit.
TEST_F(StubTest, AnEndlessOutputLineFailsAtTheLimit) {
  const std::string dir = indexed_project("endless-line");
  const harness::ToolOutcome outcome = call("codegraph_search", at(dir));
  EXPECT_EQ(outcome.status, 2u);
  EXPECT_EQ(outcome.text, "CodeGraph MCP response line exceeded the 16 MiB limit");
}

// A server that writes lines faster than they are parsed waits on its
// pipe: the host holds a few lines ahead of the exchange, not all that was
// sent. Lines of small values take the exchange longest to read.
TEST_F(StubTest, AServerWritingFasterThanItsLinesAreReadWaitsOnItsPipe) {
  // Under a sanitizer a resident size says nothing, and reading a MiB of
  // small values costs ten times as long, too close to the session's limit
  // on a busy machine: smaller lines still fill the few lines held ahead.
  const bool sizes_tell = !qel::testing::resident_sizes_are_skewed();
  const size_t line_bytes = sizes_tell ? size_t{1} << 20 : size_t{64} << 10;
  constexpr int kLines = 32;
  const std::string warm = indexed_project("", "warm");
  const std::string flooding = indexed_project("flood", "flooding");
  harness::testing::write_file(flooding + "/.stub-flood",
                               std::to_string(kLines) + " " + std::to_string(line_bytes));
  const Value calls =
      Value::array({Value{{"tool", "codegraph_search"}, {"arguments", at(warm)}},
                    Value{{"tool", "codegraph_search"}, {"arguments", at(flooding)}}});
  auto report =
      harness::testing::run_peak_host({QEL_PEAK_HOST_PATH, QEL_CODEGRAPH_PATH, calls, {}});
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->calls.size(), 2u);
  for (const auto& done : report->calls) EXPECT_EQ(done.status, 1u) << done.text;
  std::printf("peak resident growth over %d lines of %zu KiB written ahead: %llu KiB\n", kLines,
              line_bytes >> 10, static_cast<unsigned long long>(report->growth_kib));
  // The lines read ahead, the one being read and the string it grows in;
  // the exchange parses only the replies.
  if (sizes_tell) {
    EXPECT_LT(report->growth_kib, 16 * line_bytes / 1024);
  }
}

// The reader waits for room while the server floods it without end; a
// cancel still ends the exchange, the reader and the server.
TEST_F(StubTest, ACancelEndsAnExchangeWhoseServerFloodsIt) {
  const std::string dir = indexed_project("flood");
  harness::testing::write_file(dir + "/.stub-flood", "endless 65536");
  auto token = host_->start("codegraph_search", json::write(at(dir)));
  ASSERT_TRUE(token) << token.error();
  for (int i = 0; i < 1000 && server_input(dir).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(server_input(dir).empty()) << "the server never got initialize";
  ASSERT_TRUE(host_->cancel("codegraph_search", *token));
  const harness::PollOutcome polled = poll_until_final("codegraph_search", *token);
  EXPECT_EQ(polled.status, 2u);
  EXPECT_EQ(polled.text, "codegraph request cancelled");
  ASSERT_TRUE(host_->release("codegraph_search", *token));
}

TEST_F(StubTest, TheProjectDirectoryAndItsChecks) {
  const std::string home = indexed_project();
  const std::string file = home + "/notes.txt";
  harness::testing::write_file(file, "x");
  const std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(home);
  struct Case {
    std::string what;
    std::string raw;   // the argument text
    std::string text;  // the failure, or "" when the call runs in `home`
  };
  const std::string absolute = "CodeGraph projectPath must be an absolute path";
  const std::string inaccessible = "CodeGraph projectPath is not an accessible directory: ";
  const Case cases[] = {
      {"relative", R"({"projectPath":"src"})", absolute},
      {"backslash", R"({"projectPath":"\\src"})", absolute},
      {"drive relative", R"({"projectPath":"C:src"})", absolute},
      {"a file", R"({"projectPath":")" + file + R"("})", inaccessible + file},
      {"missing", R"({"projectPath":")" + home + R"(/gone"})", inaccessible + home + "/gone"},
      {"a NUL", R"({"projectPath":")" + home + R"(\u0000/x"})",
       inaccessible + home + std::string(1, '\0') + "/x"},
      {"blank", R"({"projectPath":" \t\u3000 "})", ""},
      {"a number", R"({"projectPath":5})", ""},
      {"null", R"({"projectPath":null})", ""},
      {"absent", R"({"query":"x"})", ""},
      {"padded", R"({"projectPath":"  )" + home + R"(  "})", ""},
      {"not JSON", "{", ""},
      {"empty", "", ""},
      {"an array", "[1]", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(home + "/.stub-log");
    const harness::ToolOutcome outcome = call_raw("codegraph_search", c.raw);
    if (!c.text.empty()) {
      EXPECT_EQ(outcome.status, 2u) << c.what;
      EXPECT_EQ(outcome.text, c.text) << c.what;
      EXPECT_TRUE(steps_of(home).empty()) << c.what << ": a program was started";
      continue;
    }
    ASSERT_EQ(outcome.status, 1u) << c.what << ": " << outcome.text;
    EXPECT_EQ(steps_of(home), (std::vector<std::string>{"sync", "serve"})) << c.what;
    auto sent = json::parse(c.raw);
    EXPECT_EQ(echoed_call(outcome)["arguments"], sent ? *sent : Value()) << c.what;
  }
  std::filesystem::current_path(old_cwd);
}

TEST_F(StubTest, AnAwkwardProjectPathReachesTheProgramUnchanged) {
  const std::string dir = indexed_project("", "a b 'q' \"d\"; $(touch pwned) `touch pwned2`");
  const harness::ToolOutcome outcome = call("codegraph_callers", at(dir));
  ASSERT_EQ(outcome.status, 1u) << outcome.text;
  const Log log = log_of(dir);
  ASSERT_EQ(log.runs.size(), 2u);
  for (const Run& run : log.runs) {
    EXPECT_EQ(run.argv.back(), dir);
    EXPECT_EQ(run.cwd, dir);
  }
  for (const std::string& where : {dir, parent_of(dir), std::filesystem::current_path().string()}) {
    EXPECT_FALSE(std::filesystem::exists(where + "/pwned"));
    EXPECT_FALSE(std::filesystem::exists(where + "/pwned2"));
  }
}

TEST_F(StubTest, AGrandchildHoldingThePipesEndsWithTheCall) {
  const std::string dir = indexed_project("grandchild");
  const auto begin = steady_clock::now();
  const harness::ToolOutcome outcome = call("codegraph_impact", at(dir));
  ASSERT_EQ(outcome.status, 1u) << outcome.text;
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(10));
  const int grandchild = std::stoi(harness::testing::read_file(dir + "/.stub-grandchild"));
  for (int i = 0; i < 100 && !process_gone(grandchild); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(process_gone(grandchild));
}

// A host thread that forks all the time holds a copy of the host's end of
// the server's input through most of each call; the server still sees its
// input end when the call is done with it, and leaves by itself within its
// grace, rather than being killed once the grace is over.
TEST_F(StubTest, AForkingHostThreadDoesNotHoldTheServersInputOpen) {
  const std::string dir = indexed_project();
  constexpr int kCalls = 10;
  {
    harness::testing::ForkingThread forking;
    for (int i = 0; i < kCalls; ++i) {
      const harness::ToolOutcome outcome = call("codegraph_files", at(dir));
      ASSERT_EQ(outcome.status, 1u) << outcome.text;
    }
  }
  EXPECT_EQ(log_of(dir).input_ends, kCalls);
}

// A descendant that left the group (setsid) or lost its parent (a double
// fork) ends with the call like a plain one.
TEST_F(StubTest, NothingTheServerStartedOutlivesTheCall) {
  const std::string dir = indexed_project("escapees");
  harness::testing::write_file(dir + "/.stub-escapees", harness::escapees_script(dir));
  const harness::ToolOutcome outcome = call("codegraph_impact", at(dir));
  ASSERT_EQ(outcome.status, 1u) << outcome.text;
  const std::vector<pid_t> escapees = harness::testing::read_escapees(dir);
  for (pid_t pid : escapees) ASSERT_GT(pid, 0);
  EXPECT_TRUE(harness::testing::all_gone(escapees));
}

TEST_F(StubTest, ACancelDuringTheExchangeEndsTheCallPromptly) {
  const std::string dir = indexed_project("silent");
  auto token = host_->start("codegraph_explore", json::write(at(dir)));
  ASSERT_TRUE(token) << token.error();
  for (int i = 0; i < 1000 && server_input(dir).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(server_input(dir).empty()) << "the server never got initialize";
  const auto cancelled_at = steady_clock::now();
  ASSERT_TRUE(host_->cancel("codegraph_explore", *token));
  const harness::PollOutcome polled = poll_until_final("codegraph_explore", *token, 2000);
  EXPECT_EQ(polled.status, 2u);
  EXPECT_EQ(polled.text, "codegraph request cancelled");
  EXPECT_LT(steady_clock::now() - cancelled_at, milliseconds(500));
  for (int i = 0; i < 2; ++i) {
    auto again = host_->poll("codegraph_explore", *token);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 2u);
    EXPECT_EQ(again->text, "codegraph request cancelled");
  }
  ASSERT_TRUE(host_->release("codegraph_explore", *token));
}

// A cancel ends the index step that runs, with its process tree, and
// starts nothing more: no index is written and no later step runs. The
// cancel comes either while init runs or before the work has begun.
TEST_F(StubTest, ACancelEndsTheRunningIndexStepAndStartsNothingMore) {
  for (const bool during_init : {true, false}) {
    SCOPED_TRACE(during_init ? "during init" : "at once");
    const std::string dir = make_project(during_init ? "during" : "at-once");
    harness::testing::write_file(dir + "/.stub-mode", "init-slow");
    auto token = host_->start("codegraph_status", json::write(at(dir)));
    ASSERT_TRUE(token) << token.error();
    if (during_init) {
      for (int i = 0; i < 1000 && steps_of(dir).empty(); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      ASSERT_EQ(steps_of(dir), std::vector<std::string>{"init"});
    }
    const auto cancelled_at = steady_clock::now();
    ASSERT_TRUE(host_->cancel("codegraph_status", *token));
    const harness::PollOutcome polled = poll_until_final("codegraph_status", *token, 20000);
    EXPECT_EQ(polled.status, 2u);
    EXPECT_EQ(polled.text, "codegraph request cancelled");
    EXPECT_LT(steady_clock::now() - cancelled_at, std::chrono::seconds(10));
    EXPECT_EQ(processes_mentioning(dir), std::vector<int>{});
    EXPECT_FALSE(std::filesystem::exists(dir + "/.codegraph"));
    const std::vector<std::string> steps = steps_of(dir);
    EXPECT_TRUE(steps.empty() || steps == std::vector<std::string>{"init"});
    ASSERT_TRUE(host_->release("codegraph_status", *token));
  }
}

// Release of a call in its index step returns once that step's processes
// are gone.
TEST_F(StubTest, ReleaseDuringAnIndexStepReturnsOnceItsProcessesAreGone) {
  const std::string dir = indexed_project("sync-slow");
  auto token = host_->start("codegraph_status", json::write(at(dir)));
  ASSERT_TRUE(token) << token.error();
  for (int i = 0; i < 1000 && steps_of(dir).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(steps_of(dir), std::vector<std::string>{"sync"});
  ASSERT_TRUE(host_->release("codegraph_status", *token));
  EXPECT_EQ(processes_mentioning(dir), std::vector<int>{});
  EXPECT_EQ(steps_of(dir), std::vector<std::string>{"sync"});
}

// The cancel answer outlasts the call: a call finished before its cancel,
// and one cancelled before its first poll, answer it at every later poll;
// one never cancelled answers the after-completion text.
TEST_F(StubTest, AfterACancelEveryPollAnswersCancelled) {
  const std::string dir = indexed_project();
  auto later_poll = [&](uint64_t token) {
    auto answer = host_->poll("codegraph_status", token);
    EXPECT_TRUE(answer);
    return answer ? answer->text : std::string();
  };

  auto finished = host_->start("codegraph_status", json::write(at(dir)));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(poll_until_final("codegraph_status", *finished).status, 1u);
  EXPECT_EQ(later_poll(*finished), "codegraph polled after completion");
  ASSERT_TRUE(host_->cancel("codegraph_status", *finished));
  EXPECT_EQ(later_poll(*finished), "codegraph request cancelled");
  EXPECT_EQ(later_poll(*finished), "codegraph request cancelled");
  ASSERT_TRUE(host_->release("codegraph_status", *finished));

  auto early = host_->start("codegraph_status", json::write(at(dir)));
  ASSERT_TRUE(early) << early.error();
  ASSERT_TRUE(host_->cancel("codegraph_status", *early));
  const harness::PollOutcome first = poll_until_final("codegraph_status", *early);
  EXPECT_EQ(first.status, 2u);
  EXPECT_EQ(first.text, "codegraph request cancelled");
  EXPECT_EQ(later_poll(*early), "codegraph request cancelled");
  ASSERT_TRUE(host_->release("codegraph_status", *early));
}

TEST_F(StubTest, HandlesThatNameNoCall) {
  auto null_handle = host_->poll("codegraph_status", 0);
  ASSERT_TRUE(null_handle);
  EXPECT_EQ(null_handle->status, 2u);
  EXPECT_EQ(null_handle->text, "null codegraph handle");
  auto unknown = host_->poll("codegraph_status", 987654321);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 2u);
  EXPECT_EQ(unknown->text, "invalid or destroyed tool handle");
}

TEST_F(StubTest, AMissingProgramIsNamedWithItsPackage) {
  const std::string dir = indexed_project();
  TempDir empty("qel-codegraph-path");
  ScopedEnv path("PATH", empty.path().string());
  const harness::ToolOutcome outcome = call("codegraph_status", at(dir));
  EXPECT_EQ(outcome.status, 2u);
  EXPECT_EQ(outcome.text, kNotFound);
}

// Waits the whole exchange deadline: replies whose id is "2" or 2.0 are not
// the awaited reply.
TEST_F(StubTest, AServerThatNeverAnswersTimesOut) {
  const std::string dir = indexed_project("hang");
  const auto begin = steady_clock::now();
  const harness::ToolOutcome outcome = call("codegraph_search", at(dir));
  EXPECT_EQ(outcome.status, 2u);
  EXPECT_EQ(outcome.text,
            "CodeGraph MCP session timed out after 20 seconds; try `codegraph unlock`");
  EXPECT_GE(steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(25));
}

}  // namespace
}  // namespace qel::codegraph::testing
