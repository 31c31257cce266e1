#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "test_support.hpp"

namespace qel::harness::testing {
namespace {

struct CliRun {
  int exit_code = -1;
  std::vector<Value> lines;
};

std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

CliRun run_cli(const std::vector<std::string>& args) {
  std::string command = quoted(kCli);
  for (const std::string& arg : args) command += " " + quoted(arg);
  command += " 2>/dev/null";
  CliRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    auto parsed = json::parse(line);
    run.lines.push_back(parsed ? *parsed : Value("unparsable: " + line));
    line.clear();
  }
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Cli, ListPrintsEachRegistrationThenTheLoad) {
  CliRun run = run_cli({"list", kWellBehaved});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 10u);
  // The flag look-up the plug-in makes while it registers is printed as it happens.
  EXPECT_EQ(run.lines[0]["action"]["code"], 16);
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
  CliRun run = run_cli({"call", kWellBehaved, "echo", R"({"a":1})", "--cwd", "/tmp", "--flag",
                        R"(fixture-mode="x")"});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 14u);
  EXPECT_EQ(run.lines[0]["action"]["reply"], (Value{{"value", "x"}}));
  EXPECT_EQ(run.lines[9], (Value{{"loaded", kWellBehaved}, {"result", 0}}));
  EXPECT_EQ(run.lines[10], (Value{{"progress", {{"call", "call-1"}, {"text", "working"}}}}));
  EXPECT_EQ(run.lines[11],
            (Value{{"poll", {{"call", "call-1"}, {"status", 0}, {"text", "step 1"}}}}));
  EXPECT_EQ(run.lines[12]["poll"]["status"], 1);
  const Value& last = run.lines[13];
  EXPECT_EQ(last["tool"], "echo");
  EXPECT_EQ(last["call"], "call-1");
  EXPECT_EQ(last["status"], 1);
  EXPECT_EQ(last["result"]["details"]["arguments"]["a"], 1);
  EXPECT_EQ(last["result"]["details"]["arguments"]["__qel"]["cwd"], "/tmp");
}

TEST(Cli, FailedToolAndDialogScript) {
  const std::string script = ::testing::TempDir() + "/dialog.json";
  std::ofstream(script) << R"([{"op":"open","reply":{"status":"answered","answer":{"ok":true}}}])";
  const std::string args = ::testing::TempDir() + "/args.json";
  std::ofstream(args) << R"({"actions":[{"code":17,"request":{"op":"open","requestId":"r"}}]})";
  CliRun run = run_cli({"call", kWellBehaved, "act", "@" + args, "--dialog-script", script});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_GE(run.lines.size(), 3u);
  const Value& dialog = run.lines[run.lines.size() - 3];
  EXPECT_EQ(dialog["action"]["code"], 17);
  EXPECT_EQ(dialog["action"]["reply"], (Value{{"status", "answered"}, {"answer", {{"ok", true}}}}));

  CliRun failed = run_cli({"call", kWellBehaved, "act", R"({"fail":true})"});
  EXPECT_EQ(failed.exit_code, 0);
  EXPECT_EQ(
      failed.lines.back(),
      (Value{
          {"tool", "act"}, {"call", "call-1"}, {"status", 2}, {"error", "act failed on purpose"}}));
}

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
  EXPECT_EQ(hook.lines.back(), (Value{{"hook", {{"systemPrompt", "s\nfixture guide"}}}}));
}

TEST(Cli, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {{}, 2},
      {{"frobnicate", kWellBehaved}, 2},
      {{"list"}, 2},
      {{"list", kWellBehaved, "extra"}, 2},
      {{"list", kWellBehaved, "--abi"}, 2},
      {{"list", kWellBehaved, "--flag", "x=not json"}, 2},
      {{"event", kWellBehaved, "twenty"}, 2},
      {{"list", "/nonexistent.so"}, 1},
      {{"call", kWellBehaved, "nope"}, 1},
      {{"call", kWellBehaved, "echo", "{"}, 1},
      {{"run"}, 2},
      {{"run", "/nonexistent.json"}, 1},
      {{"run", "script.json", "--cwd", "/tmp"}, 2},
      {{"list", kWellBehaved, "--table-size", "143"}, 0},
      {{"call", kMisbehaving, "misbehave", R"({"fault":"keep_reply"})"}, 3},
  };
  for (const Case& c : cases) {
    CliRun run = run_cli(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(run.exit_code, c.exit_code) << shown;
  }
}

TEST(Cli, BreachesArePrinted) {
  CliRun run = run_cli({"call", kMisbehaving, "misbehave", R"({"fault":"double_release"})"});
  EXPECT_EQ(run.exit_code, 3);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(),
            (Value{{"breach", "double release of reply to runtime action 1 through free_buffer"}}));
}

TEST(Cli, RunsAScriptEndToEnd) {
  const std::string path = ::testing::TempDir() + "/script.json";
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
  EXPECT_EQ(run_cli({"run", path}).exit_code, 3);
  std::ofstream(path) << R"({"steps":[{"sleep":"long"}]})";
  CliRun refused = run_cli({"run", path});
  EXPECT_EQ(refused.exit_code, 1);
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_EQ(refused.lines[0],
            (Value{{"error", "script: steps[0].sleep must be an unsigned integer"}}));
}

TEST(Cli, RefusedTableIsReported) {
  CliRun run = run_cli({"list", kWellBehaved, "--abi", "3"});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], (Value{{"loaded", kWellBehaved}, {"result", 1}}));
}

// Runs a shell line; its standard output and exit code.
std::pair<std::string, int> run_shell(const std::string& line) {
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string out;
  for (int c; (c = std::fgetc(pipe)) != EOF;) out += static_cast<char>(c);
  const int status = pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Cli, ChildModeReportsItsArgumentsEnvironmentAndInput) {
  auto [out, code] = run_shell(
      "printf 'do it\\n\\377' | env -u QEL_ORCHESTRATOR_SUBAGENT "
      "QEL_MAX_TURNS_PER_RUN=5 " +
      quoted(kCli) + " -p --model 'm 1'");
  EXPECT_EQ(code, 0);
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
  const std::vector<Case> cases = {
      {"#qel-child exit=3 err=oops say=hi", "hioops\n", 3},
      {"#qel-child out=5 say=!", "aaaaa!", 0},
      {"#qel-child say= err= exit=1", "\n", 1},
      {"#qel-child sleep=10 grandchild=10", "", 0},
  };
  for (const Case& c : cases) {
    auto [out, code] =
        run_shell("printf '%s\\nmore' '" + c.first_line + "' | " + quoted(kCli) + " -p 2>&1");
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
