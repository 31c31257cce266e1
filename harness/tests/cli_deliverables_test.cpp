// qel-harness on the deliverables, as a newcomer runs it: misspelt names,
// failure texts, code mode from the command line, the quiet output, the
// provider's key and a cancelled stream, against the scripted server.
#include <fstream>

#include "cli_run.hpp"
#include "qel/http/testing/server_suite.hpp"

namespace qel::harness::testing {
namespace {

using json::Value;

const std::string kCli = QEL_HARNESS_PATH;
const std::string kTodo = QEL_TODO_PATH;
const std::string kGoal = QEL_GOAL_PATH;
const std::string kProviders = QEL_PROVIDERS_PATH;
const std::string kCodemode = QEL_CODEMODE_PATH;
const std::string kEdit = QEL_EDIT_DIAGNOSTICS_PATH;
const std::string kWellBehaved = HARNESS_FIXTURE_WELL_BEHAVED_PATH;

// The provider side reaches the scripted server directly, whatever the machine's proxy.
const std::vector<std::string> kNoProxy = {
    "http_proxy=", "https_proxy=", "all_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY="};

CliRun cli(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  env.insert(env.end(), kNoProxy.begin(), kNoProxy.end());
  return run_program(kCli, args, CliCall{"", "", env, ""});
}

class CliDeliverables : public http::testing::ScriptedServerSuite<> {
 protected:
  // Every chat request is answered with a stream whose one delta is "Hi".
  void answer_hi() {
    const Value answer = {
        {"status", 200},
        {"headers", Value::array({Value::array({"content-type", "text/event-stream"})})},
        {"body",
         "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"},\"finish_reason\":\"stop\"}]}"
         "\n\ndata: [DONE]\n\n"}};
    server_->script("/v1/chat/completions", Value::array({answer}));
  }
};

TEST_F(CliDeliverables, MisspeltNamesAreUsageErrorsThatSayWhatThereIs) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"call", kTodo, "tood", "{}"}, "qel-harness: unknown tool tood; qel_todo.so has: todo\n"},
      {{"command", kGoal, "gaol", "help"},
       "qel-harness: unknown command gaol; qel_goal.so has: goal\n"},
      {{"chat", kProviders, "lama-cpp", "local", "hi"},
       "qel-harness: unknown provider lama-cpp; qel_providers.so has: deepseek, openrouter, "
       "llama-cpp, proxy, antigravity\n"},
      {{"stream", kProviders, "proxy", "{\"model\":"}, "qel-harness: the request is not JSON: "},
      // The plug-ins of --tools load before the call, or it is refused.
      {{"call", kCodemode, "codemode", R"({"code":"return 1"})", "--tools", "nope.so", "--text"},
       "qel-harness: --tools nope.so does not load: ./nope.so: cannot open shared object file"},
  };
  for (const auto& c : cases) {
    CliRun run = cli(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.args[2];
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
  }
}

TEST_F(CliDeliverables, TextModeShowsAFailureAsTheToolWroteIt) {
  const std::string dir = own_temp_path("cli-edit");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/notes.txt") << "status: draft\nowner: docs\n";
  const std::string edit =
      R"({"path":"notes.txt","edits":[{"oldText":"status:  draft","newText":"x"}]})";
  CliRun text = cli({"call", kEdit, "edit", edit, "--cwd", dir, "--text"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err.rfind("qel-harness: tool edit failed (call-1): error: edits[0].oldText", 0),
            0u)
      << text.err;
  EXPECT_GT(line_count(text.err), 3u) << text.err;
  // The block to copy ends the text, line breaks and all.
  EXPECT_TRUE(text.err.ends_with("\n  | status: draft\n")) << text.err;

  CliRun lines = cli({"call", kEdit, "edit", edit, "--cwd", dir});
  EXPECT_EQ(lines.exit_code, 1);
  EXPECT_EQ(line_count(lines.err), 1u) << lines.err;

  // Code mode's envelope says isError: a failure too, with its message.
  for (bool as_text : {true, false}) {
    std::vector<std::string> args = {"call",    kCodemode, "codemode", R"({"code":"return 1+"})",
                                     "--tools", kTodo};
    if (as_text) args.push_back("--text");
    CliRun failed = cli(args);
    EXPECT_EQ(failed.exit_code, 1) << as_text;
    EXPECT_EQ(failed.err,
              "qel-harness: tool codemode answered an error (call-1): unexpected token in "
              "expression: '}'\n");
  }
}

// With --text a script shows what it returned, not the outcome around it;
// a failed one, what it printed and then its error.
TEST_F(CliDeliverables, CodeModeGetsItsToolsFromTheCommandLine) {
  const struct {
    std::string code;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"return (await tools.todo({action:'list'})).content[0].text", 0, "No todos\n", ""},
      {"print('step'); return {done: 1}", 0, "{\"done\":1}\n", ""},
      {"return 1 + 1", 0, "2\n", ""},
      {"return (await tools.todo({action:'list'}))", 0, "No todos\n", ""},
      {"print('before'); print('again'); throw new Error('bad')", 1, "before\nagain\n",
       "qel-harness: tool codemode answered an error (call-1): bad\n"},
  };
  for (const auto& c : cases) {
    CliRun run = cli({"call", kCodemode, "codemode", json::write(Value{{"code", c.code}}),
                      "--tools", kTodo, "--text"});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.code << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.code;
    EXPECT_EQ(run.err, c.err) << c.code;
  }

  CliRun bare = cli({"call", kCodemode, "codemode", R"({"code":"return 1+1"})"});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.err.rfind("qel-harness: ToolProgram had no plug-ins to offer code mode (name "
                           "them with --tools PLUGIN.so",
                           0),
            0u)
      << bare.err;
  EXPECT_EQ(line_count(bare.err), 1u) << bare.err;
}

// A tool that takes several polls through code mode: ToolProgram's polls of
// a call still running are shown only with --verbose.
TEST_F(CliDeliverables, QuietOutputLeavesOutPollsThatBringNothing) {
  const std::string call = R"({"code":"return (await tools.act({emptyPolls: 6})).details"})";
  auto running_polls = [](const CliRun& run) {
    size_t n = 0;
    for (const Value& line : lines_of(run, "action"))
      if (line["action"]["code"] == 30 && line["action"]["request"]["op"] == "poll" &&
          line["action"]["reply"]["status"] == "running")
        ++n;
    return n;
  };
  CliRun quiet = cli({"call", kCodemode, "codemode", call, "--tools", kWellBehaved});
  CliRun verbose = cli({"call", kCodemode, "codemode", call, "--tools", kWellBehaved, "--verbose"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_EQ(running_polls(quiet), 0u) << quiet.out;
  EXPECT_GE(running_polls(verbose), 6u) << verbose.out;
  // The result once: in the tool line, not also in a final poll.
  EXPECT_EQ(lines_of(quiet, "tool").size(), 1u);
  EXPECT_TRUE(lines_of(quiet, "poll").empty()) << quiet.out;
}

TEST_F(CliDeliverables, ChatSendsTheProvidersKey) {
  answer_hi();
  const std::vector<std::string> chat = {"chat", kProviders,   "llama-cpp",         "local",
                                         "hi",   "--base-url", server_->url("/v1"), "--text"};
  CliRun from_env = cli(chat, {"LLAMA_CPP_API_KEY=from-the-variable"});
  EXPECT_EQ(from_env.exit_code, 0) << from_env.err;
  EXPECT_EQ(from_env.out, "Hi\n");
  std::vector<std::string> given = chat;
  given.insert(given.end(), {"--api-key", "given"});
  CliRun from_option = cli(given, {"LLAMA_CPP_API_KEY=from-the-variable"});
  EXPECT_EQ(from_option.exit_code, 0) << from_option.err;

  const Value requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u) << requests;
  auto authorization = [](const Value& request) {
    for (const Value& header : request["headers"])
      if (header[0] == "Authorization" || header[0] == "authorization") return header[1];
    return Value();
  };
  EXPECT_EQ(authorization(requests[0]), "Bearer from-the-variable") << requests[0];
  EXPECT_EQ(authorization(requests[1]), "Bearer given") << requests[1];
}

TEST_F(CliDeliverables, ChatReadsAnAtDashPromptFromStandardInput) {
  answer_hi();
  std::vector<std::string> env = {"LLAMA_CPP_API_KEY=k"};
  env.insert(env.end(), kNoProxy.begin(), kNoProxy.end());
  CliRun run = run_program(
      kCli,
      {"chat", kProviders, "llama-cpp", "local", "@-", "--base-url", server_->url("/v1"), "--text"},
      CliCall{"", "Say hello from the pipe", env, ""});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const Value requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u) << requests;
  const std::string body = json::write(requests[0]);
  EXPECT_NE(body.find("Say hello from the pipe"), std::string::npos) << body;
  EXPECT_EQ(body.find("\"@-\""), std::string::npos) << body;
}

TEST_F(CliDeliverables, ACancelledStreamSaysItWasCutAndShowsItsThinking) {
  auto chunk = [](const Value& delta) {
    return "data: " + json::write(Value{{"choices", Value::array({{{"delta", delta}}})}}) + "\n\n";
  };
  // The thinking comes at once, then the answer starts; its rest would come
  // long after the cancel. The provider holds back the deltas of a block
  // until more arrives: the thinking reaches the host only in the final message.
  const Value answer = {
      {"status", 200},
      {"headers", Value::array({Value::array({"content-type", "text/event-stream"})})},
      {"framing", "chunked"},
      {"pieces", Value::array({{{"data", chunk({{"reasoning_content", "Thinking"}})}},
                               {{"data", chunk({{"reasoning_content", " it over."}})}},
                               {{"data", chunk({{"content", "Hel"}})}},
                               {{"data", chunk({{"content", "lo"}})}, {"pause_ms", 60000}}})}};
  server_->script("/v1/chat/completions", Value::array({answer}));
  const std::string path = own_temp_path("cli-cancel-request", ".json");
  std::ifstream example(std::string(QEL_SOURCE_DIR) +
                        "/packages/qel-providers/examples/request.json");
  auto request = json::parse(std::string(std::istreambuf_iterator<char>(example), {}));
  ASSERT_TRUE(request.ok());
  (*request)["model"]["baseUrl"] = server_->url("/v1");
  std::ofstream(path) << json::write(*request);

  CliRun run =
      cli({"stream", kProviders, "proxy", "@" + path, "--cancel-after-ms", "3000", "--text"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("[thinking] Thinking it over.\n"), std::string::npos) << run.out;
  const std::string cut = "[cut: provider request was cancelled]\n";
  ASSERT_GE(run.out.size(), cut.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - cut.size()), cut) << run.out;
}

}  // namespace
}  // namespace qel::harness::testing
