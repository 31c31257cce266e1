/*
 * Runs the built qel-harness binary as a child process and checks what a shell user gets from it:
 * the exit code, the JSON lines on standard output and the reason on standard error. Most tests
 * hand an argument list to run_cli; those that need piped input, environment variables or a
 * redirection call run_program directly, and the child-mode tests write a whole shell line for
 * run_shell. Across the tests, exit code 0 means the run did what was asked, 1 that it failed, 2
 * that the request was refused, and 3 that a plug-in breached the host's rules. Scripts and
 * argument files go to per-process temporary paths before the harness starts.
 */
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli_run.hpp"
#include "qel/json/member.hpp"
#include "sanitizer_runtime.hpp"
#include "test_support.hpp"

namespace qel::harness::testing {
namespace {

// Ends or crashes the process at a point picked by a QEL_FIXTURE_* variable or by the arguments of
// its tool `end`.
const std::string kEndsProcess = HARNESS_FIXTURE_ENDS_PROCESS_PATH;
// Loads, but its qel_plugin_register answers 7, which separates a failed registration from a
// failed load.
const std::string kRefusesRegister = HARNESS_FIXTURE_REFUSES_REGISTER_PATH;
// Refuses the table the harness offers by default, so its registration answers 1 without --abi on
// the command line.
const std::string kWantsAbi5 = HARNESS_FIXTURE_WANTS_ABI_5_PATH;


// An empty `in_dir` keeps the current folder. run_program still redirects standard input, from an
// empty file, so a verb that reads it meets end of file at once instead of waiting for a terminal.
CliRun run_cli(const std::vector<std::string>& args, const std::string& in_dir = "") {
  return run_program(kCli, args, CliCall{in_dir, "", {}, ""});
}

TEST(Cli, ListPrintsEachRegistrationThenTheLoad) {
  CliRun run = run_cli({"list", kWellBehaved});
  EXPECT_EQ(run.exit_code, 0);
  // Has to be an ASSERT: the checks below index the vector, and with fewer lines they would read
  // past its end.
  ASSERT_EQ(run.lines.size(), 10u);
  // The flag look-up the plug-in makes while it registers is printed as it happens.
  EXPECT_EQ(run.lines[0]["action"]["code"], 16);
  // No --flag is given here, so the look-up ends with status 1. The next test passes one, and the
  // same look-up is answered with a value.
  EXPECT_EQ(run.lines[0]["action"]["status"], 1);
  EXPECT_EQ(run.lines[1], (Value{{"kind", "tool"},
                                 {"name", "echo"},
                                 {"description", "Echoes its arguments."},
                                 {"parameters", R"({"type":"object"})"}}));
  EXPECT_EQ(run.lines[3],
            (Value{{"kind", "command"}, {"name", "echo"}, {"description", "Echo the arguments"}}));
  EXPECT_EQ(run.lines[6], (Value{{"kind", "subscribe"}, {"eventKind", 29}}));
  EXPECT_EQ(run.lines[8], (Value{{"kind", "prompt_hook"}}));
  EXPECT_EQ(run.lines[9], (Value{{"loaded", kWellBehaved}, {"result", 0}}));
}

TEST(Cli, CallPrintsProgressPollsAndTheResult) {
  // What follows the = of --flag is JSON, so the string x brings its own double quotes; a bare
  // word there is a usage error, as ExitCodes shows.
  CliRun run = run_cli({"call", kWellBehaved, "echo", R"({"a":1})", "--cwd", "/tmp", "--flag",
                        R"(fixture-mode="x")"});
  EXPECT_EQ(run.exit_code, 0);
  // The last poll's text is the result the tool line carries: it is printed once.
  ASSERT_EQ(run.lines.size(), 13u);
  EXPECT_EQ(run.lines[0]["action"]["reply"], (Value{{"value", "x"}}));
  EXPECT_EQ(run.lines[9], (Value{{"loaded", kWellBehaved}, {"result", 0}}));
  EXPECT_EQ(run.lines[10], (Value{{"progress", {{"call", "call-1"}, {"text", "working"}}}}));
  // Status 0 is a call still running; the tool line below has 1 for a finished call, and a failed
  // one in the next test has 2.
  EXPECT_EQ(run.lines[11],
            (Value{{"poll", {{"call", "call-1"}, {"status", 0}, {"text", "step 1"}}}}));
  const Value& last = run.lines[12];
  EXPECT_EQ(last["tool"], "echo");
  EXPECT_EQ(last["call"], "call-1");
  EXPECT_EQ(last["status"], 1);
  EXPECT_EQ(last["result"]["details"]["arguments"]["a"], 1);
  // The folder of --cwd reaches the tool inside its arguments, under `__qel`, beside the caller's
  // own `a`.
  EXPECT_EQ(last["result"]["details"]["arguments"]["__qel"]["cwd"], "/tmp");
}

TEST(Cli, FailedToolAndDialogScript) {
  const std::string script = own_temp_path("dialog", ".json");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // file. A named stream still open when the harness starts could leave the text in its buffer and
  // the file empty.
  std::ofstream(script) << R"([{"op":"open","reply":{"status":"answered","answer":{"ok":true}}}])";
  const std::string args = own_temp_path("args", ".json");
  std::ofstream(args) << R"({"actions":[{"code":17,"request":{"op":"open","requestId":"r"}}]})";
  CliRun run = run_cli({"call", kWellBehaved, "act", "@" + args, "--dialog-script", script});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_GE(run.lines.size(), 3u);
  // Counted from the end, because the tool line comes last and the dialog's action just before it.
  // The ASSERT_GE above also keeps this unsigned subtraction from wrapping round.
  const Value& dialog = run.lines[run.lines.size() - 2];
  EXPECT_EQ(dialog["action"]["code"], 17);
  EXPECT_EQ(dialog["action"]["reply"], (Value{{"status", "answered"}, {"answer", {{"ok", true}}}}));

  // The reason for a failure appears twice: as `error` in the last JSON line, and as a sentence on
  // standard error that names the tool and the call.
  CliRun failed = run_cli({"call", kWellBehaved, "act", R"({"fail":true})"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(
      failed.lines.back(),
      (Value{
          {"tool", "act"}, {"call", "call-1"}, {"status", 2}, {"error", "act failed on purpose"}}));
  EXPECT_EQ(failed.err, "qel-harness: tool act failed (call-1): act failed on purpose\n");
}

// Each verb's outcome follows the registration and load lines, so the checks look at the last line
// and do not depend on how many came before.
TEST(Cli, CommandEventAndHook) {
  CliRun command = run_cli({"command", kWellBehaved, "echo", "hi"});
  EXPECT_EQ(command.exit_code, 0);
  EXPECT_EQ(command.lines.back(), (Value{{"command", "echo"},
                                         {"result", 0},
                                         {"reply", {{"kind", "message"}, {"text", "hi"}}}}));
  CliRun event = run_cli({"event", kWellBehaved, "29", "c1", "bash"});
  EXPECT_EQ(event.exit_code, 0);
  EXPECT_EQ(event.lines.back(), (Value{{"event", 29}, {"results", {2}}}));
  CliRun hook = run_cli({"hook", kWellBehaved, R"({"systemPrompt":"s"})"});
  EXPECT_EQ(hook.exit_code, 0);
  // The hook line holds the request as the plug-in left it: "s" has become "s", a line break and
  // the fixture's own text.
  EXPECT_EQ(hook.lines.back(), (Value{{"hook", {{"systemPrompt", "s\nfixture guide"}}}}));
}

// Where a path stands decides the code: /nonexistent.so as the plug-in to list is a failed run, 1,
// while the same path after --tools is a refused request, 2. A tool that is unknown gives 2 and a
// tool that runs and fails gives 1.
TEST(Cli, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // The first row has no arguments at all: the bare program is a usage error, not a request for
  // help. Each row starts a process of its own, so rows can be added or reordered freely.
  const std::vector<Case> cases = {
      {{}, 2},
      {{"frobnicate", kWellBehaved}, 2},
      {{"list"}, 2},
      {{"list", kWellBehaved, "extra"}, 2},
      {{"list", kWellBehaved, "--abi"}, 2},
      {{"list", kWellBehaved, "--flag", "x=not json"}, 2},
      {{"event", kWellBehaved, "twenty"}, 2},
      {{"list", "/nonexistent.so"}, 1},
      {{"call", kWellBehaved, "nope"}, 2},
      {{"command", kWellBehaved, "nope"}, 2},
      {{"stream", kWellBehaved, "proxy", "not json"}, 2},
      {{"hook", kWellBehaved, "not json"}, 2},
      {{"auth", kWellBehaved, "not json"}, 2},
      {{"list", kWellBehaved, "--tools", kWellBehaved}, 2},
      {{"call", kWellBehaved, "echo", "--tools", "/nonexistent.so"}, 2},
      {{"call", kWellBehaved, "echo", "{"}, 2},
      {{"call", kWellBehaved, "act", R"({"fail":true})"}, 1},
      {{"call", kWellBehaved, "echo", "--text", "--verbose"}, 0},
      {{"list", kWellBehaved, "--text"}, 2},
      {{"list", kWellBehaved, "--base-url", "http://127.0.0.1:1"}, 2},
      {{"run"}, 2},
      {{"run", "/nonexistent.json"}, 2},
      {{"run", "/"}, 2},
      {{"run", "script.json", "--cwd", "/tmp"}, 2},
      {{"list", kWellBehaved, "--table-size", "143"}, 1},
      {{"list", kWellBehaved, "--abi", "3"}, 1},
      {{"list", kWellBehaved, "--status", "register_tool=5"}, 1},
      // Names the host does not know are refused before anything runs.
      {{"list", kWellBehaved, "--status", "frobnicate=1"}, 2},
      {{"list", kWellBehaved, "--status", "register_tool#0=1"}, 2},
      {{"call", kMisbehaving, "misbehave", R"({"fault":"keep_reply"})"}, 3},
  };
  for (const Case& c : cases) {
    CliRun run = run_cli(c.args);
    // Rebuilds the command line for the failure message, since the exit code alone would not tell
    // which row went wrong.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(run.exit_code, c.exit_code) << shown << "\n" << run.err;
    // A failure says why in one line; a run that did what it asked says nothing there.
    if (c.exit_code == 1 || c.exit_code == 2) {
      // line_count counts line breaks, so this also demands that the reason ends with one: a
      // message without its final newline would count as 0.
      EXPECT_EQ(line_count(run.err), 1u) << shown << "\n" << run.err;
      // rfind with position 0 can match only at the very start, which makes this a starts-with
      // check. The same idiom is used in the tests below.
      EXPECT_EQ(run.err.rfind("qel-harness: ", 0), 0u) << shown << "\n" << run.err;
    } else {
      // The row that ends with 3 comes here as well: a breach is printed as a JSON line on
      // standard output, so standard error stays empty.
      EXPECT_EQ(run.err, "") << shown;
    }
  }
}

TEST(Cli, CommandLineConventions) {
  // The fields of CliCall go in the order folder, input, environment, redirection; only the input
  // is set here.
  const CliCall from_stdin{"", R"({"a":2})", {}, ""};
  CliRun piped = run_program(kCli, {"call", kWellBehaved, "echo", "@-"}, from_stdin);
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  ASSERT_FALSE(piped.lines.empty());
  EXPECT_EQ(piped.lines.back()["result"]["details"]["arguments"]["a"], 2);

  // An option and its value part at the first =, so --flag=k=1 leaves k=1 for the flag, which in
  // turn sets k to the JSON number 1.
  CliRun inline_value = run_cli({"call", kWellBehaved, "echo", "--cwd=/tmp", "--flag=k=1"});
  EXPECT_EQ(inline_value.exit_code, 0) << inline_value.err;
  ASSERT_FALSE(inline_value.lines.empty());
  EXPECT_EQ(inline_value.lines.back()["result"]["details"]["arguments"]["__qel"]["cwd"], "/tmp");

  // After -- an argument that looks like an option is an argument.
  CliRun ended = run_cli({"command", kWellBehaved, "echo", "--text", "--", "--verbose"});
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // --text stands before the -- and still counts as an option, hence the bare reply here instead
  // of JSON lines.
  EXPECT_EQ(ended.out, "--verbose\n");

  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  // A file that exists but is neither a folder nor a shared object, so the messages for the wrong
  // sort of path can be told from those for a missing one.
  const std::string file = own_temp_path("not-a-folder", ".txt");
  std::ofstream(file) << "x";
  // The expected texts leave out the "qel-harness: " prefix, which the loop adds. Some stop at a
  // colon, because the detail after it, such as the JSON parser's reason, is not pinned.
  const std::vector<Refused> refused = {
      {{"--version", "extra"}, "--version takes no argument"},
      {{"--version=2"}, "--version takes no argument"},
      {{"list", kWellBehaved, "--cwd", file}, "--cwd " + file + " is not a folder"},
      {{"list", kWellBehaved, "--cwd=/nonexistent"}, "--cwd /nonexistent: no such folder"},
      {{"chat", kWellBehaved, "p", "m", "hi", "--base-url", "127.0.0.1:8080/v1"},
       "--base-url needs a URL that starts with http:// or https://, not \"127.0.0.1:8080/v1\""},
      {{"list", kWellBehaved, "--status=frobnicate=1"}, "--status frobnicate=1: no table function"},
      {{"list", kWellBehaved, "--status", "register_tool#0=1"},
       "--status register_tool#0=1: \"register_tool#0\" needs a call number from 1 after #"},
      {{"list", kWellBehaved, "--verbose=yes"}, "--verbose takes no value"},
      {{"list", kWellBehaved, "--api-key", "k"}, "--api-key goes with chat"},
      {{"list", kWellBehaved, "--text"}, "--text goes with call, command, chat, stream and run"},
      {{"hook", kWellBehaved, "{\"systemPrompt\":"}, "the prompt-hook request is not JSON: "},
      {{"auth", kWellBehaved, "begin"}, "the sign-in request is not JSON: "},
      {{"event", kWellBehaved, "29", "--tools", kWellBehaved}, "--tools goes with call"},
      {{"call", kWellBehaved, "echo", "--tools", "/nonexistent.so"},
       "--tools /nonexistent.so does not load: /nonexistent.so: cannot open shared object file"},
      {{"call", kWellBehaved, "echo", "--tools", file},
       "--tools " + file + " does not load: " + file + ": "},
      {{"call", kWellBehaved, "echo", "--tools", kWellBehaved, "--tools", kRefusesRegister},
       "--tools " + kRefusesRegister + " loads, but its qel_plugin_register answers 7"},
  };
  for (const Refused& r : refused) {
    CliRun run = run_cli(r.args);
    EXPECT_EQ(run.exit_code, 2) << r.args.front() << "\n" << run.err;
    EXPECT_NE(run.err.find("qel-harness: " + r.err), std::string::npos) << run.err;
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
  }
}

// The note is advice, not a failure: the exit code stays 0, and the text goes to standard error so
// that the result on standard output is not mixed with it.
TEST(Cli, ToolsThatNothingAsksForAreNoted) {
  CliRun run = run_cli({"call", kWellBehaved, "echo", "--tools", kWellBehaved, "--text"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err,
            "qel-harness: note: --tools was given, but call echo made no ToolProgram request "
            "(code mode makes them)\n");
}

// Output nobody receives is a failure, with the system's reason.
TEST(Cli, StandardOutputThatCannotBeWrittenIsAFailure) {
  // The reasons are built with strerror so that they match the C library's own wording: ENOSPC for
  // a write to /dev/full, EBADF for a descriptor closed with >&-.
  const std::string full =
      std::string("qel-harness: write standard output: ") + std::strerror(ENOSPC) + "\n";
  const std::string closed =
      std::string("qel-harness: write standard output: ") + std::strerror(EBADF) + "\n";
  // The redirection takes the place of the pipe that popen set up, so run.out stays empty in these
  // rows and only the exit code and standard error can be checked.
  const struct {
    std::vector<std::string> args;
    std::string redirect;
    std::string err;
  } cases[] = {
      {{"list", kWellBehaved}, ">/dev/full", full},
      {{"list", kWellBehaved}, ">&-", closed},
      {{"call", kWellBehaved, "echo", "--text"}, ">&-", closed},
      {{"command", kWellBehaved, "echo", "hi", "--text"}, ">/dev/full", full},
      {{"--help"}, ">/dev/full", full},
      // A breach was seen, but the run's failure to report it comes first.
      {{"call", kMisbehaving, "misbehave", R"({"fault":"keep_reply"})"}, ">/dev/full", full},
  };
  for (const auto& c : cases) {
    CliRun run = run_program(kCli, c.args, CliCall{"", "", {}, c.redirect});
    // This holds for the keep_reply row too, which ends with 3 in ExitCodes, where its output can
    // be written.
    EXPECT_EQ(run.exit_code, 1) << c.args.front() << " " << c.redirect << "\n" << run.err;
    const size_t at = run.err.find(c.err);
    EXPECT_NE(at, std::string::npos) << c.args.front() << " " << c.redirect << "\n" << run.err;
    // The offset plus the length must reach the end of the text: other output may come before the
    // reason, but nothing after it. The guard matters because npos plus a length wraps round and
    // would add a second, meaningless failure.
    if (at != std::string::npos) EXPECT_EQ(at + c.err.size(), run.err.size()) << run.err;
  }
}

TEST(Cli, AtDashReadsStandardInputEverywhere) {
  // The plug-in's path is pasted into the JSON text without escaping, so it must hold no double
  // quote or backslash. The other scripts written as raw strings depend on this too.
  const std::string script = R"({"host":{"plugins":[")" + kWellBehaved +
                             R"("]},"steps":[{"command":"echo","args":"from the pipe"}]})";
  for (const char* name : {"-", "@-"}) {
    CliRun run = run_program(kCli, {"run", name, "--text"}, CliCall{"", script, {}, ""});
    EXPECT_EQ(run.exit_code, 0) << name << "\n" << run.err;
    EXPECT_EQ(run.out, "from the pipe\n") << name;
  }
  CliRun hook = run_program(kCli, {"hook", kWellBehaved, "@-"},
                            CliCall{"", R"({"systemPrompt":"p"})", {}, ""});
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  ASSERT_FALSE(hook.lines.empty());
  EXPECT_EQ(hook.lines.back(), (Value{{"hook", {{"systemPrompt", "p\nfixture guide"}}}}));

  // A lone { is an unfinished object. The message calls the source "standard input", where a
  // script read from a file is named by its path.
  CliRun not_json = run_program(kCli, {"run", "-"}, CliCall{"", "{", {}, ""});
  EXPECT_EQ(not_json.exit_code, 2);
  EXPECT_EQ(not_json.err.rfind("qel-harness: script on standard input is not JSON: ", 0), 0u)
      << not_json.err;
  // The <&- follows run_program's own input redirection in the shell line, so it closes the file
  // that was just opened there. Descriptor 0 is then missing and reading it fails with EBADF,
  // which is not the same as empty input.
  CliRun closed =
      run_program(kCli, {"call", kWellBehaved, "echo", "@-"}, CliCall{"", "", {}, "<&-"});
  EXPECT_EQ(closed.exit_code, 2);
  EXPECT_NE(closed.err.find("cannot read standard input: " + std::string(std::strerror(EBADF))),
            std::string::npos)
      << closed.err;
}

// Whatever its exit code, a plug-in that ends the process fails the run, and
// the harness names it and where it was, its load and the process's exit
// included; a crash says so before the signal ends it.
TEST(Cli, APlugInThatEndsTheProcessIsNamed) {
  // The rows add where it happened to one of these beginnings: `ended` for an orderly exit,
  // `crashed` for a signal.
  const std::string ended = "qel-harness: plug-in " + kEndsProcess + " ended the process with ";
  const std::string crashed = "qel-harness: plug-in " + kEndsProcess + " crashed with ";
  // A constructor that throws does not end the process. The harness reports it as a load that
  // failed, so the code is 1 for the plug-in being listed and 2 for one named with --tools.
  const std::string threw =
      "a global constructor of the plug-in threw while it was loaded: "
      "global constructor failed";
  // The script has no steps: the fixture ends the process while it is being loaded, so the plug-in
  // list alone is enough.
  const std::string script = own_temp_path("loads", ".json");
  std::ofstream(script) << R"({"host":{"plugins":[")" << kEndsProcess << R"("]},"steps":[]})";
  // Two plug-ins are in play here, and the message has to blame the one from --tools, not the
  // well-behaved one whose tool is called.
  const std::vector<std::string> tools = {"call", kWellBehaved, "echo", "--tools", kEndsProcess};
  // Rows may leave off trailing fields and take their defaults. Aggregate initialisation goes in
  // order, so a row that sets sanitizer_takes_over must write exit_code first, even where it is
  // the default 1.
  const struct {
    std::string env;  // what the fixture is told to do, and where
    std::vector<std::string> args;
    std::string err;
    // When true, exit_code is not compared, only required not to be 0. A shell that waits for the
    // harness reports 128 plus the signal, so 139 for SIGSEGV on Linux; a shell that the harness
    // has replaced dies of the signal itself, and run_program then gives -1.
    bool crash;
    int exit_code = 1;
    bool sanitizer_takes_over = false;  // under ThreadSanitizer
  } cases[] = {
      {"QEL_FIXTURE_END=exit:0",
       {"list", kEndsProcess},
       ended + "exit(0) inside qel_plugin_register",
       false},
      {"QEL_FIXTURE_END=exit:7",
       {"list", kEndsProcess},
       ended + "exit(7) inside qel_plugin_register",
       false},
      {"QEL_FIXTURE_END=crash",
       {"list", kEndsProcess},
       crashed + "SIGSEGV (invalid memory access) inside qel_plugin_register",
       true},
      {"QEL_FIXTURE_END=abort",
       {"list", kEndsProcess},
       crashed + "SIGABRT (abort) inside qel_plugin_register",
       true},
      {"",
       {"call", kEndsProcess, "end", R"({"how":"exit"})"},
       ended + "exit(0) inside the poll of tool end",
       false},
      {"",
       {"call", kEndsProcess, "end", R"({"how":"thread"})"},
       ended + "exit(0) from a thread of its own",
       false},
      {"",
       {"call", kEndsProcess, "end", R"({"how":"crash"})"},
       crashed + "SIGSEGV (invalid memory access) inside the poll of tool end",
       true},
      {"",
       {"call", kEndsProcess, "end", R"({"how":"overflow"})"},
       crashed + "SIGSEGV (stack overflow) inside the poll of tool end",
       true,
       1,
       true},
      {"",
       {"call", kEndsProcess, "end", R"({"how":"bad-request"})"},
       "qel-harness: the harness crashed with SIGSEGV (invalid memory access) in its host "
       "function runtime_action, called by plug-in " +
           kEndsProcess + " inside the poll of tool end",
       true},
      // Its global constructors run inside the load, whichever verb loads it.
      {"QEL_FIXTURE_LOAD=exit:0",
       {"list", kEndsProcess},
       ended + "exit(0) while it was loaded",
       false,
       1,
       true},
      {"QEL_FIXTURE_LOAD=exit:0",
       {"call", kEndsProcess, "end"},
       ended + "exit(0) while it was loaded",
       false,
       1,
       true},
      {"QEL_FIXTURE_LOAD=exit:0",
       {"run", script},
       ended + "exit(0) while it was loaded",
       false,
       1,
       true},
      {"QEL_FIXTURE_LOAD=exit:0", tools, ended + "exit(0) while it was loaded", false, 1, true},
      {"QEL_FIXTURE_LOAD=crash",
       {"list", kEndsProcess},
       crashed + "SIGSEGV (invalid memory access) while it was loaded",
       true},
      {"QEL_FIXTURE_LOAD=throw",
       {"list", kEndsProcess},
       "qel-harness: load " + kEndsProcess + ": " + threw,
       false,
       1,
       true},
      {"QEL_FIXTURE_LOAD=throw", tools,
       "qel-harness: --tools " + kEndsProcess + " does not load: " + threw, false, 2, true},
      // Its global destructors run as the process exits, once the run is over.
      {"QEL_FIXTURE_UNLOAD=crash",
       {"list", kEndsProcess},
       crashed + "SIGSEGV (invalid memory access) after the run, while the process exited (in its "
                 "global destructors)",
       true},
  };
  for (const auto& c : cases) {
    // ThreadSanitizer ends a process that exits inside a global constructor
    // with a report and a code of its own, and takes a stack overflow for
    // itself.
    if (c.sanitizer_takes_over && qel::testing::thread_sanitizer_runs()) continue;
    std::vector<std::string> env;
    // An empty string must not be passed on: run_program would quote it after `env`, and `env`
    // would take it for the name of the program to run.
    if (!c.env.empty()) env.push_back(c.env);
    CliRun run = run_program(kCli, c.args, CliCall{"", "", env, ""});
    const std::string shown = c.env + " " + c.args.front() + " " + c.args.back();
    // A crash ends with the signal, or with the sanitizer's report and its code.
    if (c.crash)
      EXPECT_NE(run.exit_code, 0) << shown;
    else
      EXPECT_EQ(run.exit_code, c.exit_code) << shown;
    // The harness's line has to come first on standard error, but more may follow it, such as a
    // sanitizer's report.
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << shown << "\n" << run.err;
  }
}

// The first step is valid and would print a tool line if it ran; its absence shows that the
// misspelt second step stopped the run beforehand. Steps count from 0, so the wrong one is
// steps[1].
TEST(Cli, ARunScriptsNamesAreCheckedBeforeItsFirstStep) {
  const std::string path = own_temp_path("names", ".json");
  std::ofstream(path) << R"({"host":{"plugins":[")" << kWellBehaved
                      << R"("]},"steps":[{"call":"echo"},{"command":"ech"}]})";
  CliRun run = run_cli({"run", path});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(lines_of(run, "tool").empty()) << run.out;
  EXPECT_EQ(run.err,
            "qel-harness: steps[1]: unknown command ech; harness_fixture_well_behaved.so has: "
            "echo\n");

  // ToolProgram's plug-ins too, though only code mode would ask for them.
  std::ofstream(path) << R"({"host":{"plugins":[")" << kWellBehaved
                      << R"("],"services":{"toolProgram":{"plugins":["/nonexistent.so"]}}},)"
                      << R"("steps":[{"call":"echo"}]})";
  CliRun tools = run_cli({"run", path});
  EXPECT_EQ(tools.exit_code, 2);
  // Stricter than the check above, which rules out tool lines only: here no line at all may
  // appear, not even a registration of the host's own plug-in.
  EXPECT_TRUE(tools.lines.empty()) << tools.out;
  EXPECT_EQ(tools.err.rfind("qel-harness: host.services.toolProgram.plugins[0] /nonexistent.so "
                            "does not load: /nonexistent.so: cannot open shared object file",
                            0),
            0u)
      << tools.err;

  // Opening the path again truncates the file, so nothing of the earlier script is left behind the
  // new text.
  std::ofstream(path) << "{not json";
  CliRun unreadable = run_cli({"run", path});
  EXPECT_EQ(unreadable.exit_code, 2);
  EXPECT_NE(unreadable.err.find("script " + path + " is not JSON"), std::string::npos)
      << unreadable.err;
}

// Help that was asked for is a result, so it goes to standard output with exit code 0. Running the
// program without arguments is a usage error instead, as ExitCodes shows.
TEST(Cli, HelpAndVersionGoToStandardOutput) {
  for (const char* ask : {"--help", "-h", "help"}) {
    CliRun run = run_cli({ask});
    EXPECT_EQ(run.exit_code, 0) << ask;
    EXPECT_EQ(run.out.rfind("usage: qel-harness", 0), 0u) << ask;
    EXPECT_EQ(run.err, "") << ask;
  }
  CliRun version = run_cli({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // Only the name and the space after it are pinned, so a new version number does not break the
  // test.
  EXPECT_EQ(version.out.rfind("qel-harness ", 0), 0u) << version.out;
}

// The first bytes of an ELF shared object for another machine than this one.
std::string foreign_elf_header(uint16_t machine) {
  // A 64-bit ELF header is 64 bytes long. The fields not set below stay zero and nothing follows
  // the header, so the file can be identified but has no contents to load.
  std::string header(64, '\0');
  // The literal is split because a \x escape takes every hex digit that follows: written as one
  // piece, the E of ELF would be read as part of the escape.
  header.replace(0, 4,
                 "\x7f"
                 "ELF");
  header[4] = 2;   // 64-bit
  header[5] = 1;   // little-endian
  header[6] = 1;   // version
  header[16] = 3;  // a shared object
  // The machine number takes two bytes at offset 18, the low one first, to agree with the
  // little-endian mark above. 183 is stored as 0xb7 0x00 and 62 as 0x3e 0x00.
  header[18] = static_cast<char>(machine & 0xff);
  header[19] = static_cast<char>(machine >> 8);
  return header;
}

TEST(Cli, ErrorLinesNameWhatFailed) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A file that does exist, passed below without its @, so that the error can suggest the @
  // spelling.
  const std::string arguments_file = own_temp_path("arguments", ".json");
  std::ofstream(arguments_file) << "{}";
  // AArch64 on any other machine, x86-64 on AArch64.
#if defined(__aarch64__)
  const uint16_t other = 62;
  const std::string foreign_text =
      "not a plug-in for this machine: it is built for x86-64 (ELF machine 62, 64-bit), and "
      "this host runs on AArch64 (ELF machine 183, 64-bit)";
#else
  const uint16_t other = 183;
  const std::string foreign_text =
      "not a plug-in for this machine: it is built for AArch64 (ELF machine 183, 64-bit), and "
      "this host runs on x86-64 (ELF machine 62, 64-bit)";
#endif
  const std::string foreign = own_temp_path("foreign", ".so");
  // Binary mode keeps the bytes as they are. Writing the std::string itself uses its size, so the
  // zero bytes in the header do not cut the output short.
  std::ofstream(foreign, std::ios::binary) << foreign_elf_header(other);
  // The texts are searched for anywhere in the line, so a row may pin the whole message or just
  // the hint at its end. Two rows meet answer 1 from opposite sides: with --abi 3 the harness
  // knows that its own table is not version 4, while kWantsAbi5 refuses the normal table, so there
  // the message can only offer possible causes.
  const std::vector<Case> cases = {
      {{"run", "/"},
       "qel-harness: cannot read /: it is a folder, not a file (qel-harness --help shows the "
       "usage)\n"},
      {{"list", kWellBehaved, "--status", "register_tol=5"}, "no table function \"register_tol\""},
      {{"list", kWellBehaved, "--abi", "3"},
       "qel-harness: qel_plugin_register of " + kWellBehaved +
           " answered 1: the table's ABI version is not 4, or the host refused one of its "
           "registrations\n"},
      // A one-step verb's errors need no step number; a misspelt name comes with the right ones.
      {{"call", kWellBehaved, "nope"},
       "qel-harness: unknown tool nope; harness_fixture_well_behaved.so has: echo, act\n"},
      {{"command", kWellBehaved, "ech"},
       "qel-harness: unknown command ech; harness_fixture_well_behaved.so has: echo\n"},
      {{"stream", kWellBehaved, "proxy", "{"}, "qel-harness: the request is not JSON: "},
      {{"list", kWellBehaved, "--status", "register_tol=5"},
       "qel-harness: --status register_tol=5: no table function \"register_tol\""},
      {{"frobnicate"},
       "qel-harness: unknown verb \"frobnicate\" (qel-harness --help shows the usage)\n"},
      // A single-dash word is an option, not one argument too many.
      {{"list", kWellBehaved, "-v"},
       "qel-harness: unknown option -v (options are spelt --NAME; an argument that starts with "
       "- goes after --) (qel-harness --help shows the usage)\n"},
      {{"list", kWellBehaved, "extra"},
       "qel-harness: list takes 1 argument, not 2 (list PLUGIN.so; given: " + kWellBehaved +
           ", extra) (qel-harness --help shows the usage)\n"},
      {{"call", kWellBehaved},
       "qel-harness: call takes 2 to 3 arguments, not 1 (call PLUGIN.so TOOL [ARGS|@FILE]; "
       "given: " +
           kWellBehaved + ")"},
      {{"call", kWellBehaved, "echo", arguments_file},
       "(@" + arguments_file + " reads the arguments from that file) (qel-harness --help"},
      {{"hook", kWellBehaved, arguments_file},
       "(@" + arguments_file + " reads the request from that file) (qel-harness --help"},
      {{"list", kWantsAbi5},
       "qel-harness: qel_plugin_register of " + kWantsAbi5 +
           " answered 1: the plug-in refused the table (it may want an ABI version other than "
           "4), or the host refused one of its registrations\n"},
      {{"list", foreign}, "qel-harness: load " + foreign + ": " + foreign_text + "\n"},
      {{"call", kWellBehaved, "echo", "--tools", foreign},
       "qel-harness: --tools " + foreign + " does not load: " + foreign_text},
  };
  for (const Case& c : cases) {
    CliRun run = run_cli(c.args);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
  }
}

// Both runs use the same script, so --verbose alone accounts for what differs between them.
TEST(Cli, EmptyPollsOnlyWhenVerbose) {
  const std::string script = own_temp_path("polls", ".json");
  std::ofstream(script) << R"({"host":{"plugins":[")" << kWellBehaved
                        << R"("]},"steps":[{"call":"act","arguments":{"emptyPolls":3}}]})";
  // Counts the polls of a call still running that brought an empty text. A line that is not a poll
  // gives a null pointer and is passed over. The default "-" is deliberately not empty, so a poll
  // line without a `text` member is not counted as an empty one.
  auto empty_polls = [](const CliRun& run) {
    size_t n = 0;
    for (const Value& line : run.lines) {
      const Value* poll = json::object_member(line, "poll");
      if (poll != nullptr && json::unsigned_member(*poll, "status") == 0u &&
          json::string_member_or(*poll, "text", "-").empty())
        ++n;
    }
    return n;
  };
  CliRun quiet = run_cli({"run", script});
  CliRun verbose = run_cli({"run", script, "--verbose"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_EQ(empty_polls(quiet), 0u) << quiet.out;
  EXPECT_EQ(empty_polls(verbose), 3u) << verbose.out;
  // The final poll too: its result is the tool line's.
  EXPECT_EQ(lines_of(quiet, "poll").size(), 0u) << quiet.out;
  // The three empty polls and the final one: 3 + 1 = 4.
  EXPECT_EQ(lines_of(verbose, "poll").size(), 4u) << verbose.out;
  // Leaving out polls must not alter the outcome: both runs end with the same tool line.
  EXPECT_EQ(quiet.lines.back(), verbose.lines.back());
}

TEST(Cli, TextModePrintsOnlyTheResult) {
  CliRun run = run_cli({"call", kWellBehaved, "echo", R"({"a":1})", "--text"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The word is the tool's own readable text. The arguments it was given are in the result's
  // details, which --text does not show.
  EXPECT_EQ(run.out, "echo\n");
  CliRun failed = run_cli({"call", kWellBehaved, "act", R"({"fail":true})", "--text"});
  EXPECT_EQ(failed.exit_code, 1);
  // Standard output stays empty on a failure, so a caller that captures it cannot take an error
  // for a result. The reason on standard error reads the same as it does without --text.
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "qel-harness: tool act failed (call-1): act failed on purpose\n");
  // A command's reply as a person reads it; no registration or load line.
  CliRun command = run_cli({"command", kWellBehaved, "echo", "hi", "--text"});
  EXPECT_EQ(command.exit_code, 0) << command.err;
  EXPECT_EQ(command.out, "hi\n");
  // A run script's results, one after another.
  const std::string script = own_temp_path("text", ".json");
  std::ofstream(script) << R"({"host":{"plugins":[")" << kWellBehaved
                        << R"("]},"steps":[{"call":"echo"},{"command":"echo","args":"there"}]})";
  CliRun scripted = run_cli({"run", script, "--text"});
  EXPECT_EQ(scripted.exit_code, 0) << scripted.err;
  // The first line is the call's text, the second the command's reply, which repeats its
  // arguments.
  EXPECT_EQ(scripted.out, "echo\nthere\n");
}

// The system loader looks for a name without a slash on its library search path, not in the
// current folder. The harness has to turn such a name into a path itself, and the test runs it
// from the fixture's folder to see that it does.
TEST(Cli, APlugInNameWithoutASlashIsAFileOfTheCurrentFolder) {
  const std::string path = kWellBehaved;
  // Cuts at the last slash: /a/b/x.so gives the folder /a/b and the name x.so. The built path must
  // contain a slash for the two to differ.
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string name = path.substr(path.rfind('/') + 1);
  CliRun run = run_cli({"list", name}, folder);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The load line repeats the name as it was typed, not the path that was opened for it.
  EXPECT_EQ(run.lines.back(), (Value{{"loaded", name}, {"result", 0}}));
}

TEST(Cli, BreachesArePrinted) {
  CliRun run = run_cli({"call", kMisbehaving, "misbehave", R"({"fault":"double_release"})"});
  EXPECT_EQ(run.exit_code, 3);
  ASSERT_FALSE(run.lines.empty());
  // A breach is reported as a JSON line of its own, which says which reply was concerned, by the
  // number of its runtime action, and through which function it was released again.
  EXPECT_EQ(run.lines.back(),
            (Value{{"breach", "double release of reply to runtime action 1 through free_buffer"}}));
}

// A thread of a call that goes on after the call's release and then calls
// the host with the call's runtimeHandle and update_ctx.
TEST(Cli, CallsForAReleasedCallAreBreaches) {
  const std::string path = own_temp_path("released", ".json");
  // The order of the steps matters: the late calls are breaches only because the call of `linger`
  // has already been released when they arrive.
  const Value script = {{"host", {{"plugins", {kThreaded}}}},
                        {"steps", {{{"call", "linger"}}, {{"command", "wake"}}}}};
  std::ofstream(path) << json::write(script);
  CliRun run = run_cli({"run", path});
  // run_cli returns after the harness has exited, so the script is no longer being read.
  std::remove(path.c_str());
  EXPECT_EQ(run.exit_code, 3) << run.err;
  ASSERT_GE(run.lines.size(), 2u);
  const std::string call = "call 1 of tool linger";
  EXPECT_EQ(run.lines[run.lines.size() - 2],
            (Value{{"breach", "runtime action 1 was called with the runtimeHandle of " + call +
                                  " after its release"}}));
  EXPECT_EQ(run.lines.back(),
            (Value{{"breach", "on_update was called for " + call + " after its release"}}));
}

TEST(Cli, RunsAScriptEndToEnd) {
  const std::string path = own_temp_path("script", ".json");
  // `hold` runs in the background under the name h, so the call of `echo` takes place while it is
  // still open, and the release step refers to it by that name.
  const Value script = {{"host", {{"plugins", {kWellBehaved, kThreaded}}, {"cwd", "/tmp"}}},
                        {"steps",
                         {{{"call", "hold"}, {"background", "h"}},
                          {{"call", "echo"}, {"arguments", {{"x", 1}}}},
                          {{"release", "h"}},
                          {{"command", "held"}},
                          {{"event", 2}}}}};
  std::ofstream(path) << json::write(script);
  CliRun run = run_cli({"run", path});
  EXPECT_EQ(run.exit_code, 0);
  // Collects the first key of each line, which tells its kind. With a call in the background, the
  // kinds are checked for presence and not for position; only the last line is pinned, since the
  // event is the last step.
  std::vector<std::string> kinds;
  for (const Value& line : run.lines)
    if (line.is_object() && !line.empty()) kinds.push_back(line.begin().key());
  auto has = [&](const std::string& kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  for (const char* kind : {"loaded", "poll", "progress", "tool", "released", "command", "event"})
    EXPECT_TRUE(has(kind)) << kind;
  EXPECT_FALSE(has("error"));
  EXPECT_EQ(run.lines.back(), (Value{{"event", 2}, {"results", {0}}}));

  std::ofstream(path)
      << R"({"host":{"plugins":[")" << kMisbehaving
      << R"("]},"steps":[{"call":"misbehave","arguments":{"fault":"keep_reply"}}]})";
  // The file now holds a different script. A breach gives 3 from a script just as it does from the
  // `call` verb.
  EXPECT_EQ(run_cli({"run", path}).exit_code, 3);
  // A script refused before anything ran is a usage error, reported on standard error alone.
  struct Refused {
    std::string script;
    std::string err;
  };
  // Each script breaks one rule: a value of the wrong type, an unknown key, or a name the host
  // does not have. Refusing "stepz" instead of ignoring it matters, because a misspelt key would
  // otherwise quietly drop the steps.
  const std::vector<Refused> refusals = {
      {R"({"steps":[{"sleep":"long"}]})",
       "qel-harness: script: steps[0].sleep must be an unsigned integer\n"},
      {R"({"stepz":[]})", "qel-harness: script: unknown key \"stepz\"\n"},
      {R"({"host":{"nullSlots":["frobnicate"]}})", "no table entry \"frobnicate\""},
      {R"({"host":{"services":{"sideQuestio":{}}}})", "no service \"sideQuestio\""},
      {R"({"host":{"replies":{"99":[]}}})", "no runtime action 99"},
  };
  for (const Refused& r : refusals) {
    std::ofstream(path) << r.script;
    CliRun refused = run_cli({"run", path});
    EXPECT_EQ(refused.exit_code, 2) << r.script;
    EXPECT_TRUE(refused.lines.empty()) << r.script;
    EXPECT_NE(refused.err.find(r.err), std::string::npos) << refused.err;
    EXPECT_EQ(line_count(refused.err), 1u) << refused.err;
  }
}

// A refused table still gets its load line, with result 1. It is the only line, so no registration
// was printed before the refusal.
TEST(Cli, RefusedTableIsReported) {
  CliRun run = run_cli({"list", kWellBehaved, "--abi", "3"});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], (Value{{"loaded", kWellBehaved}, {"result", 1}}));
}

// Runs a shell line; its standard output and exit code.
std::pair<std::string, int> run_shell(const std::string& line) {
  // popen captures standard output only, so a line that wants standard error as well must merge it
  // with 2>&1. A pipeline's exit code is that of its last command, so the harness has to come
  // last; -1 means that popen failed or a signal ended the shell.
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string out;
  // Reads to the end before pclose: closing the pipe early could make the child fail on its next
  // write and change the exit code.
  for (int c; (c = std::fgetc(pipe)) != EOF;) out += static_cast<char>(c);
  const int status = pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Cli, ChildModeReportsItsArgumentsEnvironmentAndInput) {
  // After C++ has removed one level of backslashes, printf sees \n and \377, the second an octal
  // escape for the byte 0xFF. `env -u` drops a variable that may be inherited from the test's own
  // environment, so the report's null does not depend on where the test runs.
  auto [out, code] = run_shell(
      "printf 'do it\\n\\377' | env -u QEL_ORCHESTRATOR_SUBAGENT "
      "QEL_MAX_TURNS_PER_RUN=5 " +
      quoted(kCli) + " -p --model 'm 1'");
  EXPECT_EQ(code, 0);
  // 'm 1' comes back as one argument, the removed variable as null. 0xFF is not valid UTF-8, so
  // the report has U+FFFD in its place, the bytes EF BF BD; these need an ordinary literal, since
  // escapes have no effect in a raw string.
  EXPECT_EQ(out, R"({"argv":["-p","--model","m 1"],"env":{"QEL_MAX_TURNS_PER_RUN":"5",)"
                 R"("QEL_ORCHESTRATOR_SUBAGENT":null},"stdin":"do it\n)"
                 "\xEF\xBF\xBD\"}\n");
}

TEST(Cli, ChildModeDirectivesReplaceTheReport) {
  struct Case {
    std::string first_line;
    std::string out;  // standard output, then standard error
    int code;
  };
  // say= prints its text as it is, while err= adds a line break: the first row gives "hi" and then
  // "oops\n", although err comes first in the line. out=5 gives five letters a, so with say=! the
  // output is "aaaaa!". An empty err= still prints its line break, which is the whole output of
  // the third row.
  const std::vector<Case> cases = {
      {"#qel-child exit=3 err=oops say=hi", "hioops\n", 3},
      {"#qel-child out=5 say=!", "aaaaa!", 0},
      {"#qel-child say= err= exit=1", "\n", 1},
      {"#qel-child sleep=10 grandchild=10", "", 0},
  };
  for (const Case& c : cases) {
    // The directive line sits inside single quotes, so it must not contain one itself. "more" is a
    // second input line, and rows compared exactly show that it does not reach the output. 2>&1
    // puts both streams into the one string that is compared.
    auto [out, code] =
        run_shell("printf '%s\\nmore' '" + c.first_line + "' | " + quoted(kCli) + " -p 2>&1");
    // This row asks for no text and no exit code, so the usual report is printed, with the
    // directive line and the rest of the input in its `stdin`. Its `out` field is left empty and
    // is not compared.
    if (c.first_line.find("grandchild") != std::string::npos) {
      EXPECT_NE(out.find(R"("stdin":"#qel-child sleep=10 grandchild=10\nmore")"), std::string::npos)
          << out;
    } else {
      EXPECT_EQ(out, c.out) << c.first_line;
    }
    EXPECT_EQ(code, c.code) << c.first_line;
  }
}

}  // namespace
}  // namespace qel::harness::testing
