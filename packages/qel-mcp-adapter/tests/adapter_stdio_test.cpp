// The four tools through the plug-in's real entry, against the project's
// own stdio fixture server (misbehaviour on demand) and the official
// everything server over stdio.
#include <chrono>
#include <thread>

#include "mcp_fixture.hpp"
#include "qel/harness/peak_host.hpp"
#include "sanitizer_runtime.hpp"

namespace qel::mcp::testing {
namespace {

// The fixture script plays the server, and its behaviour is chosen by FIXTURE_ variables or by the
// tool that is called. Its processes record their ids in the pid file, by which the tests tell
// when a server or its grandchild is up and whether it has gone.
class StdioFixture : public McpTest {
 protected:
  // A configuration with one fixture server "fx" (and any extra members).
  std::string config(const Value& extra_env = Value::object(),
                     const Value& extra = Value::object()) {
    Value env = Value::object();
    env["FIXTURE_PIDFILE"] = pidfile_;
    // The extra variables are merged after the pid file, so a test may replace that entry as well
    // as add others.
    for (auto it = extra_env.begin(); it != extra_env.end(); ++it) env[it.key()] = *it;
    Value server = Value::object();
    server["command"] = python_program();
    // The argument with spaces must arrive as one argument; a command line split at blanks would
    // show up in the reported argv.
    server["args"] = Value::array({QEL_MCP_STDIO_FIXTURE, "first arg with spaces"});
    server["env"] = env;
    for (auto it = extra.begin(); it != extra.end(); ++it) server[it.key()] = *it;
    Value root = Value::object();
    root["mcpServers"]["fx"] = server;
    // The counter gives each configuration its own file, so a test with several of them does not
    // overwrite one whose connection is still open.
    return write("mcp" + std::to_string(++configs_) + ".json", json::write(root));
  }
  Value target(const std::string& path) {
    Value arguments = Value::object();
    arguments["configPath"] = path;
    arguments["server"] = "fx";
    return arguments;
  }
  // `extra` is merged last, at the top level of the arguments: a tool's own input has to be
  // wrapped in an "arguments" member, while timeoutSeconds stands beside it.
  Value tool_call(const std::string& path, const std::string& tool, Value extra = Value::object()) {
    Value arguments = target(path);
    arguments["tool"] = tool;
    for (auto it = extra.begin(); it != extra.end(); ++it) arguments[it.key()] = *it;
    return arguments;
  }
  // The path must be the one the connection was opened with, since it is part of what names the
  // server.
  void close(const std::string& path) {
    Value arguments = target(path);
    arguments["action"] = "close";
    EXPECT_EQ(call("mcp_list", arguments).status, 1u);
  }
  // Checks every id in the pid file, so servers that were replaced in the course of a test are
  // covered too. A zombie counts as ended: it has stopped running and only waits to be reaped.
  void expect_no_server_left() {
    for (pid_t pid : read_pids(pidfile_)) EXPECT_TRUE(gone_or_zombie(pid)) << pid;
  }
  // `dir_` belongs to the base class, which is constructed first, so it can be used in this
  // initializer.
  std::string pidfile_ = (dir_.path() / "pids").string();
  int configs_ = 0;
};

TEST_F(StdioFixture, RegistersTheFourToolsWithTheirTextsAndBothEvents) {
  struct Expected {
    const char* name;
    size_t description;
    size_t schema;
  };
  // Byte counts pin the announced texts without repeating them. The schema counts include the
  // carriage returns, so a file saved with plain line feeds would fail here.
  const Expected expected[] = {{"mcp_request", 318, 1503},
                               {"mcp_call", 494, 2150},
                               {"mcp_list", 437, 2109},
                               {"mcp_resource", 558, 2645}};
  // Tools and event subscriptions come in one list of registrations; they are split by kind with
  // their order kept, and that order is checked for both.
  std::vector<harness::Registration> tools;
  std::vector<uint32_t> events;
  for (const auto& registration : host().registrations()) {
    if (registration.kind == "tool") tools.push_back(registration);
    if (registration.kind == "subscribe") events.push_back(registration.event_kind);
  }
  ASSERT_EQ(tools.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tools[i].name, expected[i].name);
    EXPECT_EQ(tools[i].description.size(), expected[i].description) << expected[i].name;
    EXPECT_EQ(tools[i].description.find('\n'), std::string::npos);
    EXPECT_EQ(tools[i].parameters.size(), expected[i].schema) << expected[i].name;
    EXPECT_TRUE(tools[i].parameters.ends_with("}\r\n"));
    // In a text with CR LF line ends, LF followed by CR occurs only at an empty line, so this
    // rules out empty lines.
    EXPECT_EQ(tools[i].parameters.find("\n\r"), std::string::npos);
    EXPECT_TRUE(json::parse(tools[i].parameters).ok()) << expected[i].name;
  }
  EXPECT_EQ(events, (std::vector<uint32_t>{8, 20}));
}

// Neither server could be reached, one being a program that does not exist and the other a URL on
// port 1. The successful listing thus comes from the configuration alone, sorted by name, with the
// disabled server included.
TEST_F(StdioFixture, ListsConfiguredServersWithoutStartingThem) {
  const std::string path =
      write("list.json",
            R"({"mcpServers": {"b": {"url": "http://127.0.0.1:1/mcp", "enabled": false},
                         "a": {"command": "/nonexistent/program"}}})");
  Value arguments = Value::object();
  arguments["configPath"] = path;
  // A time-out outside the 1 to 300 that a call to a server accepts does no harm here, as this
  // listing contacts none.
  arguments["timeoutSeconds"] = 9999;
  const ToolReply done = call("mcp_list", arguments);
  ASSERT_EQ(done.status, 1u) << done.text;
  EXPECT_EQ(json::write(reply_of(done)),
            R"({"servers":[{"server":"a","transport":"stdio","enabled":true},)"
            R"({"server":"b","transport":"http","enabled":false}]})");
}

// The fixture's echo tool reports its environment, arguments and working directory, which shows
// how the adapter started it.
TEST_F(StdioFixture, DiscoversToolsAndCallsOneWithEnvironmentArgumentsAndDirectory) {
  // The value holds characters that a shell would act on. Getting it back unchanged shows that no
  // shell stands between the configuration and the server.
  const std::string path = config(Value{{"FIXTURE_ECHO_ENV", "a value; $(not a shell)"}});
  const ToolReply listed = call("mcp_list", target(path));
  ASSERT_EQ(listed.status, 1u) << listed.text;
  const Value discovery = reply_of(listed);
  EXPECT_EQ(discovery["server"], "fx");
  EXPECT_EQ(json::write(discovery["serverInfo"]), R"({"name":"fixture","version":"1.2.3"})");
  EXPECT_EQ(discovery["protocolVersion"], "2025-06-18");
  // The tool is listed with an empty description, so a listing entry has the same three members
  // whatever the server leaves out.
  EXPECT_EQ(json::write(discovery["tools"][0]),
            R"({"name":"echo","description":"","inputSchema":{"type":"object"}})");

  Value extra = Value::object();
  extra["arguments"] = Value{{"x", 1}};
  const ToolReply done = call("mcp_call", tool_call(path, "echo", extra));
  ASSERT_EQ(done.status, 1u) << done.text;
  EXPECT_EQ(done.result["content"][0], (Value{{"type", "text"}, {"text", R"({"x": 1})"}}));
  // The second content item is the structured content written out as JSON text, so it has to be
  // parsed again before its members can be compared.
  const auto structured = json::parse(done.result["content"][1]["text"].get<std::string>());
  ASSERT_TRUE(structured);
  EXPECT_EQ((*structured)["env"], "a value; $(not a shell)");
  EXPECT_EQ((*structured)["argv"], Value::array({"first arg with spaces"}));
  // The server runs in the host's working directory, not in the directory of the configuration
  // file.
  EXPECT_EQ((*structured)["cwd"], fs::current_path().string());
  EXPECT_TRUE(done.details["mcpResult"].contains("structuredContent"));
  close(path);
  expect_no_server_left();
}

TEST_F(StdioFixture, AServerThatMisbehavesFailsTheCallAndLeavesNoProcess) {
  struct Case {
    const char* tool;
    const char* starts;  // the error begins with this
    const char* contains;
  };
  // The cases cover a line that is no JSON, an exit with and without much error output, an answer
  // to the wrong id, silence, and a tool that reports failure. An answer to another id is passed
  // over, which is why "wrong_id" ends in a time-out.
  const Case cases[] = {
      {"garbage", "decode MCP response: ", ""},
      {"exit", "MCP server closed pipe\nMCP server stderr:\nfixture exits now", ""},
      {"flood", "MCP server closed pipe\nMCP server stderr:\neeee", "tail-end"},
      {"wrong_id", "MCP request tools/call timed out after 1 seconds", ""},
      {"hang", "MCP request tools/call timed out after 1 seconds", ""},
      {"fail", "MCP tool execution failed: boom", ""},
  };
  const std::string path = config();
  // Each case runs on a connection that is already live, so that its short
  // time-out bounds only the call itself.
  ASSERT_EQ(call("mcp_call", tool_call(path, "echo")).status, 1u);
  for (const Case& c : cases) {
    Value extra = Value::object();
    extra["timeoutSeconds"] = 1;
    const ToolReply done = call("mcp_call", tool_call(path, c.tool, extra));
    ASSERT_EQ(done.status, 2u) << c.tool << ": " << done.text;
    EXPECT_TRUE(done.text.starts_with(c.starts)) << c.tool << ": " << done.text;
    // An empty text is found in any string, so cases without a second expectation pass this check.
    EXPECT_NE(done.text.find(c.contains), std::string::npos) << done.text;
    if (std::string(c.tool) == "flood") {
      // The last 8192 bytes of the error output are kept: the text ends in "tail-end" although its
      // start is still the filler. Trimming the final line feed leaves 8191 after the heading.
      EXPECT_EQ(done.text.size(),
                std::string("MCP server closed pipe\nMCP server stderr:\n").size() + 8192 -
                    1);  // the trailing line feed is trimmed
    }
    // The connection is replaced: the next call works on a new server.
    const ToolReply again = call("mcp_call", tool_call(path, "echo"));
    EXPECT_EQ(again.status, 1u) << c.tool << ": " << again.text;
  }
  close(path);
  // The first server, a replacement after each of the five cases before "fail", and the grandchild
  // of "hang" make seven. A failing tool is an ordinary answer, so "fail" needs no new server.
  const auto pids = read_pids(pidfile_);
  EXPECT_GE(pids.size(), 7u);  // a server per case plus the hang's grandchild
  expect_no_server_left();
}

TEST_F(StdioFixture, ServerRequestsAreAnsweredWithoutDisturbingTheCall) {
  const std::string path = config();
  // The fixture sends a ping of its own before the answer to this call. The ping must be answered
  // and must not be taken for the response.
  const ToolReply done = call("mcp_call", tool_call(path, "ping_first"));
  ASSERT_EQ(done.status, 1u) << done.text;
  EXPECT_EQ(done.content, "after ping");
  // Many requests in one write outrun the writer's queue; each answer waits
  // for room instead of ending the connection.
  const ToolReply burst = call("mcp_call", tool_call(path, "ping_burst"));
  ASSERT_EQ(burst.status, 1u) << burst.text;
  EXPECT_EQ(burst.content, "after the burst");
  close(path);
}

// The reader keeps only the answer the call waits for, telling it from the
// other lines without building their trees; it must read each line as its
// tree would read.
TEST_F(StdioFixture, OnlyTheAwaitedAnswerIsKeptAndALineIsReadAsItsTreeWouldRead) {
  // The two payloads tell which line was chosen: "taken" belongs to the line that must count,
  // "other" to lines that must be passed over. In the lines, $ID stands for the id of the running
  // call.
  const std::string taken = R"("result":{"content":[{"type":"text","text":"taken"}]}})";
  const std::string other = R"("result":{"content":[{"type":"text","text":"other"}]}})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* outcome;  // the content, or the start of the error
  };
  const Case cases[] = {
      {"another id first",
       {R"({"jsonrpc":"2.0","id":999999,)" + other, R"({"jsonrpc":"2.0","id":$ID,)" + taken},
       "taken"},
      {"an escaped key", {R"({"jsonrpc":"2.0","\u0069d":$ID,)" + taken}, "taken"},
      {"a repeated id, whose later value counts",
       {R"({"jsonrpc":"2.0","id":$ID,"id":999999,)" + other,
        R"({"jsonrpc":"2.0","id":999999,"id":$ID,)" + taken},
       "taken"},
      {"white space around",
       {"\xC2\xA0 \t{\"jsonrpc\":\"2.0\",\"id\":$ID," + taken + " \r"},
       "taken"},
      {"ids that only look like ours",
       {R"({"jsonrpc":"2.0","id":"$ID",)" + other, R"({"jsonrpc":"2.0","id":$ID.0,)" + other,
        R"({"jsonrpc":"2.0","id":$ID0,)" + other, R"({"jsonrpc":"2.0","id":$ID,)" + taken},
       "taken"},
      {"a malformed answer to another id",
       {R"({"jsonrpc":"2.0","id":999999})", R"({"jsonrpc":"2.0","id":$ID,)" + taken},
       "taken"},
      {"a notification and a server request between",
       {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":[1,2]}})",
        R"({"jsonrpc":"2.0","id":"s1","method":"ping"})", R"({"jsonrpc":"2.0","id":$ID,)" + taken},
       "taken"},
      {"a line that is not JSON", {R"({"jsonrpc":"2.0","id":$ID,)"}, "decode MCP response: "},
      {"another version",
       {R"({"jsonrpc":"1.0","id":999999,"result":{}})"},
       "MCP message must use JSON-RPC 2.0"},
      {"a method beside a result",
       {R"({"jsonrpc":"2.0","id":999999,"method":"ping","result":{}})"},
       "MCP message cannot combine method with result or error"},
  };
  const std::string path = config();
  for (const Case& c : cases) {
    Value lines = Value::array();
    for (const std::string& line : c.lines) lines.push_back(line);
    Value extra = Value{{"arguments", {{"lines", lines}}}, {"timeoutSeconds", 10}};
    const ToolReply done = call("mcp_call", tool_call(path, "lines", extra));
    // "taken" marks a case that must succeed; any other outcome is the start of the expected
    // error.
    if (std::string(c.outcome) == "taken") {
      EXPECT_EQ(done.status, 1u) << c.name << ": " << done.text;
      EXPECT_EQ(done.content, "taken") << c.name;
    } else {
      EXPECT_EQ(done.status, 2u) << c.name;
      EXPECT_TRUE(done.text.starts_with(c.outcome)) << c.name << ": " << done.text;
    }
  }
  close(path);
  expect_no_server_left();
}

// A server that floods the host with answers nobody asked for, or with
// notifications, each 2 MiB of small values (a tree of 16 MiB or more),
// costs the host about one line of text at a time, however many it sends.
TEST_F(StdioFixture, AFloodOfLinesNobodyKeepsCostsTheHostOneLineOfTextAtATime) {
  // Twenty lines of 2 MiB are 40 MiB of text, far more than the bound below, so keeping the lines
  // would show even if no tree were built.
  constexpr size_t kLineBytes = 2 << 20;
  constexpr int kLines = 20;
  const std::string path = config();
  // Wraps the arguments in the form in which the separate host takes its list of calls.
  auto mcp_call = [](Value arguments) {
    return Value{{"tool", "mcp_call"}, {"arguments", std::move(arguments)}};
  };
  for (const bool notifications : {false, true}) {
    Value flood =
        Value{{"arguments",
               {{"count", kLines}, {"bytes", kLineBytes}, {"notifications", notifications}}}};
    // The host idles after the flood starts, as between turns, and the last
    // call's answer comes after the flood.
    const Value calls = Value::array({mcp_call(tool_call(path, "echo")),
                                      mcp_call(tool_call(path, "flood_answers", flood)),
                                      Value{{"idle_ms", 1000}}, mcp_call(tool_call(path, "echo"))});
    // The calls run in a host process of its own, so the peak that is measured is not mixed with
    // the memory of this test program.
    auto report =
        harness::testing::run_peak_host({QEL_PEAK_HOST_PATH, QEL_MCP_ADAPTER_PATH, calls, {}});
    ASSERT_TRUE(report) << report.error();
    // Four steps give three results, because the idle step is not a call. The last echo matters
    // most: its success shows that the connection came through the flood.
    ASSERT_EQ(report->calls.size(), 3u);
    for (const auto& done : report->calls) EXPECT_EQ(done.status, 1u) << done.text;
    const char* what = notifications ? "notifications" : "answers nobody waits for";
    std::printf("peak resident growth over %d %s of %zu MiB: %llu KiB\n", kLines, what,
                kLineBytes >> 20, static_cast<unsigned long long>(report->growth_kib));
    // The line being read, the string it grows in, and the slack of the
    // allocator: a few lines' worth.
    if (!qel::testing::resident_sizes_are_skewed()) {
      // Four lines of 2 MiB are 8192 KiB. A single parsed tree would take 16 MiB or more, so
      // building even one would break the bound.
      EXPECT_LT(report->growth_kib, 4 * kLineBytes / 1024) << what;
    }
  }
  expect_no_server_left();
}

// A cancel has to do more than end the wait: the call must finish within a second with its own
// text, and the server must go together with the grandchild it started.
TEST_F(StdioFixture, CancellingAHangingCallEndsItAndTheServerGroup) {
  const std::string path = config();
  Value arguments = tool_call(path, "hang");
  // The call is started directly on the host, so the session id is put into the arguments here.
  arguments["__qel"] = Value{{"sessionId", "cancel-test"}};
  auto token = host().start("mcp_call", json::write(arguments));
  ASSERT_TRUE(token);
  // Wait until the grandchild exists, then cancel.
  for (int i = 0; i < 2000 && read_pids(pidfile_).size() < 2; ++i) ::usleep(10000);
  // Two ids mean that the server and its grandchild are both up. Cancelling earlier could end the
  // call before the grandchild exists and prove nothing about it.
  ASSERT_EQ(read_pids(pidfile_).size(), 2u);
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(host().cancel("mcp_call", *token));
  harness::PollOutcome polled;
  for (int i = 0; i < 500; ++i) {
    auto poll = host().poll("mcp_call", *token);
    ASSERT_TRUE(poll);
    polled = *poll;
    // Status 0 means that the call is still running; 1 is success and 2 is failure.
    if (polled.status != 0) break;
    ::usleep(2000);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(1));
  EXPECT_EQ(polled.status, 2u);
  EXPECT_EQ(polled.text, "MCP request cancelled");
  ASSERT_TRUE(host().release("mcp_call", *token));
  expect_no_server_left();
}

// Release of a call that is still waiting on its server returns only once
// the call's work has stopped: the server and its grandchild are gone by
// then, whether the call waits in initialize (mcp_list) or for a tool's
// answer (mcp_call).
TEST_F(StdioFixture, ReleaseOfARunningCallReturnsOnceItsServerIsGone) {
  struct Case {
    const char* tool;
    Value env;
    std::string name;
  };
  // The first case hangs while the connection is being set up and has no tool name, so plain
  // target() arguments are used. The second hangs in a tool call on a connection that is already
  // made.
  const Case cases[] = {{"mcp_list", Value{{"FIXTURE_INIT_HANG", "1"}}, ""},
                        {"mcp_call", Value::object(), "hang"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // The ids of the previous case must be gone, or the wait below would see two at once and go on
    // before this case's server is up.
    std::filesystem::remove(pidfile_);
    const std::string path = config(c.env);
    Value arguments = c.name.empty() ? target(path) : tool_call(path, c.name);
    arguments["__qel"] = Value{{"sessionId", std::string("release-") + c.tool}};
    auto token = host().start(c.tool, json::write(arguments));
    ASSERT_TRUE(token);
    for (int i = 0; i < 2000 && read_pids(pidfile_).size() < 2; ++i) ::usleep(10000);
    const auto pids = read_pids(pidfile_);
    ASSERT_EQ(pids.size(), 2u);
    // The call must still be running at this point, or the release would not be tested on
    // unfinished work.
    EXPECT_EQ(host().poll(c.tool, *token)->status, 0u);
    ASSERT_TRUE(host().release(c.tool, *token));
    // The zero wait is the point of the test: the processes have to be gone when release returns,
    // not some time later.
    for (pid_t pid : pids) EXPECT_TRUE(gone_or_zombie(pid, std::chrono::milliseconds(0))) << pid;
    // The token ends with the release, so a later poll gets an error and not the state of the old
    // call.
    EXPECT_EQ(host().poll(c.tool, *token)->text, "invalid or destroyed tool handle");
  }
}

TEST_F(StdioFixture, RefusesBadArgumentsBeforeStartingAnything) {
  const std::string path = config();
  struct Case {
    const char* tool;
    std::string raw;
    const char* error;
  };
  // The path is written as JSON so that any character in it that needs escaping is escaped before
  // it is pasted into the raw texts.
  const std::string config_arg = "\"configPath\":" + json::write(Value(path));
  // The arguments are raw text because some are not JSON or not an object. Some cases mark fine
  // lines: `arguments` may be left out but not null, a tool name of blanks counts as empty, and
  // actions are matched with their case, so "List" is refused.
  const Case cases[] = {
      {"mcp_call", "not json", "invalid MCP tool parameters: "},
      {"mcp_call", "[1,2]", "MCP tool parameters must be an object"},
      {"mcp_call", "{" + config_arg + ",\"server\":\"fx\"}", "missing string parameter `tool`"},
      {"mcp_call", "{" + config_arg + ",\"server\":\"fx\",\"tool\":\"   \"}",
       "MCP tool must contain 1-200 characters"},
      {"mcp_call", "{" + config_arg + ",\"server\":\"fx\",\"tool\":\"echo\",\"arguments\":null}",
       "MCP arguments must be an object"},
      {"mcp_call", "{" + config_arg + ",\"url\":\"http://x/\",\"tool\":\"echo\"}",
       "specify configPath/server or url, not both"},
      {"mcp_call", "{\"server\":\"fx\",\"tool\":\"echo\"}", "server requires configPath"},
      {"mcp_call", "{\"tool\":\"echo\"}", "missing string parameter `url`"},
      {"mcp_call", "{" + config_arg + ",\"server\":\"nope\",\"tool\":\"echo\"}",
       "MCP server \"nope\" is not configured"},
      {"mcp_call", "{" + config_arg + ",\"server\":\"fx\",\"tool\":\"echo\",\"timeoutSeconds\":0}",
       "timeoutSeconds must be an integer from 1 to 300"},
      {"mcp_call", "{\"url\":\"http://user:pw@127.0.0.1/mcp\",\"tool\":\"echo\"}",
       "use configured headers instead of embedded URL credentials"},
      {"mcp_call", "{\"url\":\"ftp://127.0.0.1/mcp\",\"tool\":\"echo\"}",
       "MCP URL must use http or https and include a host"},
      {"mcp_list", "{" + config_arg + ",\"action\":\"List\"}",
       "mcp_list action must be list or close"},
      {"mcp_list", "{" + config_arg + ",\"action\":\"close\"}", "close requires a server or url"},
      {"mcp_resource", "{\"action\":\"delete\"}",
       "mcp_resource action must be list, read, subscribe or unsubscribe"},
      {"mcp_resource", "{" + config_arg + "}", "missing string parameter `server`"},
      {"mcp_resource", "{" + config_arg + ",\"server\":\"fx\",\"action\":\"read\"}",
       "missing string parameter `uri`"},
      {"mcp_list", "{\"configPath\":\"no-such-file.json\"}",
       "read MCP config \"no-such-file.json\": "},
  };
  for (const Case& c : cases) {
    auto token = host().start(c.tool, c.raw);
    ASSERT_TRUE(token);
    harness::PollOutcome polled;
    for (int i = 0; i < 1000; ++i) {
      polled = *host().poll(c.tool, *token);
      if (polled.status != 0) break;
      ::usleep(1000);
    }
    (void)host().release(c.tool, *token);
    EXPECT_EQ(polled.status, 2u) << c.raw;
    EXPECT_TRUE(polled.text.starts_with(c.error)) << c.raw << " -> " << polled.text;
    // The URL case with a user and password must be refused without repeating them in the error.
    EXPECT_EQ(polled.text.find("pw@"), std::string::npos) << "credentials shown: " << polled.text;
  }
  // One check for the whole table: several cases name the valid server "fx", and still none of
  // them may have started it.
  EXPECT_TRUE(read_pids(pidfile_).empty());
}

// FIXTURE_INIT sets the result that the server gives to initialize. Each case has a configuration
// of its own, and with it a new connection, since this answer is read when a connection is set up.
TEST_F(StdioFixture, ChecksTheInitializeAnswer) {
  struct Case {
    const char* result;
    const char* error;
  };
  // A version that is not a string counts as missing. An unknown one is refused even if it is
  // later than those supported, and capabilities given as an array advertise nothing.
  const Case cases[] = {
      {R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{}})",
       "unsupported MCP protocol version \"2025-11-25\""},
      {R"({"protocolVersion":7,"capabilities":{"tools":{}},"serverInfo":{}})",
       "MCP initialize response has no protocolVersion"},
      {R"({"protocolVersion":"2025-03-26","capabilities":[],"serverInfo":{}})",
       "MCP server advertises no tools, resources or prompts capability"},
      {R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{}}})",
       "MCP initialize response has no serverInfo"},
  };
  for (const Case& c : cases) {
    const std::string path = config(Value{{"FIXTURE_INIT", c.result}});
    const ToolReply done = call("mcp_list", target(path));
    EXPECT_EQ(done.status, 2u);
    EXPECT_EQ(done.text, c.error);
    close(path);
  }
  // The lenient side: an older version is accepted, a capability counts by being present even if
  // its value is null, and a server name that is not a string becomes "unknown" while the version
  // beside it is kept.
  const std::string path = config(
      Value{{"FIXTURE_INIT", R"({"protocolVersion":"2024-11-05","capabilities":{"prompts":null},)"
                             R"("serverInfo":{"name":5,"version":"v"}})"}});
  const ToolReply done = call("mcp_list", target(path));
  ASSERT_EQ(done.status, 1u) << done.text;
  EXPECT_EQ(reply_of(done)["protocolVersion"], "2024-11-05");
  EXPECT_EQ(json::write(reply_of(done)["serverInfo"]), R"({"name":"unknown","version":"v"})");
  close(path);
  expect_no_server_left();
}

// The listing shows each tool as its tree reads it, whatever the spelling
// of the server's text, and refuses a tool the tree refuses.
TEST_F(StdioFixture, ListsToolsAsTheirTreesReadThem) {
  struct Case {
    const char* result;
    const char* tools;  // the listing's tools text; empty: the call fails with `error`
    const char* error;
  };
  // The first case spells its values unusually: 1E2 becomes 100.0, -0 becomes -0.0, and escapes
  // are resolved. The title is dropped and the members come out in a fixed order. For a repeated
  // key the later value takes the earlier place, so x:1, y, x:2 gives x:2, y. A tool given as an
  // array is read by position as name, description and schema.
  const Case cases[] = {
      {R"({"tools":[{"inputSchema":{"n":[1E2,-0,7],"s":"\u00e9\/"},"title":"t","name":"a\u0041"}],)"
       R"( "other" : [1]})",
       R"([{"name":"aA","description":"","inputSchema":{"n":[100.0,-0.0,7],"s":"é/"}}])", ""},
      {R"({"tools":[{"name":"a","inputSchema":{"x":1,"y":[],"x":2}},{"name":"b"}]})",
       R"([{"name":"a","description":"","inputSchema":{"x":2,"y":[]}},)"
       R"({"name":"b","description":"","inputSchema":null}])",
       ""},
      {R"({"tools":[["b","d",{"type":"object"}]]})",
       R"([{"name":"b","description":"d","inputSchema":{"type":"object"}}])", ""},
      {R"({"tools":[{"name":5}]})", "",
       "invalid MCP tool: invalid type: integer `5`, expected a string"},
      {R"({"tools":{}})", "", "MCP tools/list result has no tools array"},
      {"null", "", "MCP response has neither result nor error"},
  };
  for (const Case& c : cases) {
    const std::string path = config(Value{{"FIXTURE_TOOLS_RESULT", c.result}});
    const ToolReply done = call("mcp_list", target(path));
    if (*c.tools == '\0') {
      EXPECT_EQ(done.status, 2u) << c.result;
      EXPECT_EQ(done.text, c.error) << c.result;
    } else {
      ASSERT_EQ(done.status, 1u) << done.text;
      const std::string text = done.result["content"][0]["text"].get<std::string>();
      // The text is compared as written, not parsed, because order and number spelling are what is
      // tested. Only its end is compared, so the members before the tools do not matter.
      EXPECT_TRUE(text.ends_with(std::string(R"(,"tools":)") + c.tools + "}")) << text;
    }
    close(path);
  }
  expect_no_server_left();
}

// Each string in FIXTURE_PAGES is a cursor that leads to one more page, so two cursors make three
// pages. A cursor seen before is refused because following it could go round for ever; null is an
// error, not the end of the list.
TEST_F(StdioFixture, FollowsToolPagesAndRefusesBadCursors) {
  struct Case {
    const char* pages;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {R"(["a","b"])", ""},
      {R"(["a","b","a"])", "MCP tools/list returned a repeated pagination cursor"},
      {R"([null])", "MCP tools/list nextCursor must be a string"},
  };
  for (const Case& c : cases) {
    const std::string path = config(Value{{"FIXTURE_PAGES", c.pages}});
    const ToolReply done = call("mcp_list", target(path));
    if (*c.error == '\0') {
      ASSERT_EQ(done.status, 1u) << done.text;
      EXPECT_EQ(reply_of(done)["tools"].size(), 48u);  // three pages of the sixteen tools
    } else {
      EXPECT_EQ(done.status, 2u);
      EXPECT_EQ(done.text, c.error);
    }
    close(path);
  }
}

// A listing of as many tools as the limit allows, over pages, passes whole,
// whether each page is written from its text or, with a repeated key, read
// into its tree; one tool more fails.
TEST_F(StdioFixture, ListsToolsUpToTheLimitEitherWay) {
  struct Case {
    const char* page_tools;
    const char* pages;
    bool repeat_name;
    size_t listed;  // 0: the call fails with the limit's text
  };
  // The pages number one more than the cursors: 4 pages of 4096 tools are 16384, exactly the
  // limit, and 5 pages of 3277 are 16385, one too many. Each size runs with and without the
  // repeated key, so both ways of reading a page must count alike.
  const Case cases[] = {
      {"4096", R"(["b","c","d"])", false, 16384},
      {"4096", R"(["b","c","d"])", true, 16384},
      {"3277", R"(["b","c","d","e"])", false, 0},
      {"3277", R"(["b","c","d","e"])", true, 0},
  };
  for (const Case& c : cases) {
    Value env{{"FIXTURE_PAGE_TOOLS", c.page_tools}, {"FIXTURE_PAGES", c.pages}};
    if (c.repeat_name) env["FIXTURE_REPEAT_NAME"] = "1";
    const std::string path = config(env);
    const ToolReply done = call("mcp_list", target(path));
    const std::string shown = std::string(c.page_tools) + " " + c.pages;
    if (c.listed == 0) {
      EXPECT_EQ(done.status, 2u) << shown;
      EXPECT_EQ(done.text, "MCP tool list exceeded 16384 tools") << shown;
    } else {
      ASSERT_EQ(done.status, 1u) << done.text;
      const Value tools = reply_of(done)["tools"];
      ASSERT_EQ(tools.size(), c.listed) << shown;
      // Pages and tools count from 0, so the last tool of the fourth page is p3_4095. Finding it
      // at the end shows that the pages were joined in order and that none was cut short.
      EXPECT_EQ(tools.back()["name"], "p3_4095") << shown;
    }
    close(path);
  }
  expect_no_server_left();
}

// Takes one resource through listing, reading, subscribing, an update and unsubscribing on a
// single connection. `arguments` is changed step by step, so the uri set for the read serves the
// later actions too.
TEST_F(StdioFixture, ResourcesListReadAndSubscriptionUpdatesAtTurnEnd) {
  const std::string path = config();
  Value arguments = target(path);
  const ToolReply listed = call("mcp_resource", arguments);
  ASSERT_EQ(listed.status, 1u) << listed.text;
  EXPECT_EQ(json::write(reply_of(listed)),
            R"({"server":"fx","resources":[{"uri":"fx://a","name":"a"}]})");

  arguments["action"] = "read";
  arguments["uri"] = "fx://a";
  const ToolReply read = call("mcp_resource", arguments);
  ASSERT_EQ(read.status, 1u) << read.text;
  EXPECT_EQ(reply_of(read)["text"], "fx://a\ncontent of a");

  arguments["action"] = "subscribe";
  const ToolReply subscribed = call("mcp_resource", arguments);
  ASSERT_EQ(subscribed.status, 1u) << subscribed.text;
  EXPECT_EQ(json::write(reply_of(subscribed)),
            R"({"server":"fx","uri":"fx://a","subscribed":true})");

  // The fixture announces an update right after the subscription; the
  // dispatcher reads it and the turn end appends it.
  const size_t before = host().actions().size();
  std::vector<harness::ActionRecord> appended;
  // The update travels apart from the reply to the subscription, so turn ends are sent until one
  // appends something, with up to 200 pauses of 10 ms.
  for (int i = 0; i < 200 && appended.empty(); ++i) {
    EXPECT_EQ(host().send_event(qel::abi::EventKind::TurnEnd), (std::vector<uint32_t>{0}));
    auto actions = host().actions();
    for (size_t a = before; a < actions.size(); ++a) {
      if (actions[a].action == 2) appended.push_back(actions[a]);
    }
    if (appended.empty()) ::usleep(10000);
  }
  // Exactly one message: a turn end must put the update into the conversation once.
  ASSERT_EQ(appended.size(), 1u);
  auto request = json::parse(appended[0].request);
  ASSERT_TRUE(request);
  const Value& message = (*request)["message"];
  EXPECT_EQ(message["kind"], "custom");
  EXPECT_EQ(json::write(message["data"]), R"({"customType":"mcp-resources","display":true})");
  const std::string text = message["content"][0]["text"];
  // Start and end are compared apart because the part after "(server [" is not fixed by this test.
  // The end repeats the text that the read above returned, so the update carries the new contents.
  EXPECT_TRUE(text.starts_with("\xF0\x9F\x94\x94 MCP resource update(s):\n\n--- fx://a (server ["))
      << text;
  EXPECT_TRUE(text.ends_with(")\nfx://a\ncontent of a")) << text;

  arguments["action"] = "unsubscribe";
  const ToolReply unsubscribed = call("mcp_resource", arguments);
  ASSERT_EQ(unsubscribed.status, 1u) << unsubscribed.text;
  EXPECT_EQ(reply_of(unsubscribed)["unsubscribed"], true);
  close(path);
  expect_no_server_left();
}

// Messages may have 16 MiB in either direction: a response line counts its
// line feed, a request's JSON text does not.
TEST_F(StdioFixture, MessagesUpToSixteenMebibytesPassAndOneByteMoreFails) {
  constexpr size_t kLimit = 16777216;
  const std::string path = config();
  struct Reply {
    size_t bytes;
    const char* error;  // empty: success
  };
  // The same tool is asked for a line of exactly the limit and then for one byte more, which pins
  // the border from both sides.
  for (const Reply& c :
       {Reply{kLimit, ""}, Reply{kLimit + 1, "MCP response exceeded the 16 MiB limit"}}) {
    const ToolReply done =
        call("mcp_call", tool_call(path, "sized", Value{{"arguments", {{"bytes", c.bytes}}}}));
    if (*c.error == '\0') {
      // The text may be 16 MiB long, so only its first 200 characters go into a failure message.
      ASSERT_EQ(done.status, 1u) << done.text.substr(0, 200);
      // The content is a little shorter than the line, since the JSON around it counts towards the
      // size; 100 bytes are allowed for that.
      EXPECT_GT(done.content.size(), kLimit - 100);
    } else {
      EXPECT_EQ(done.status, 2u);
      EXPECT_EQ(done.text, c.error);
    }
  }

  // The fixture reports the length of the tools/call line it read; its
  // ids keep their width, so a second call can be sized to the byte.
  auto line_size = [&](size_t pad) {
    const ToolReply done =
        call("mcp_call",
             tool_call(path, "line_size", Value{{"arguments", {{"pad", std::string(pad, 'x')}}}}));
    return done;
  };
  const ToolReply probe = line_size(100);
  ASSERT_EQ(probe.status, 1u) << probe.text;
  // What is left after taking off the 100 bytes of padding is the fixed cost of the request. If
  // the probe reports 250, the cost is 150, and padding of the limit less 150 makes a request of
  // exactly the limit.
  const size_t overhead = std::stoul(probe.content) - 100;
  const ToolReply exact = line_size(kLimit - overhead);
  ASSERT_EQ(exact.status, 1u) << exact.text.substr(0, 200);
  EXPECT_EQ(exact.content, std::to_string(kLimit));
  const ToolReply over = line_size(kLimit - overhead + 1);
  EXPECT_EQ(over.status, 2u);
  // The error speaks of the request, not the response: the adapter measures the message itself and
  // refuses it.
  EXPECT_EQ(over.text, "MCP request exceeded the 16 MiB limit");
  close(path);
  expect_no_server_left();
}

// The registry holds 64 connection keys of all scopes, entries whose server
// never started included; closing one makes room again.
TEST_F(StdioFixture, TheRegistryHoldsSixtyFourKeys) {
  host().send_event(qel::abi::EventKind::SessionShutdown);  // start from an empty registry
  Value root = Value::object();
  // One server more than the limit. None of them can start, so the test fills the registry without
  // running a single process.
  for (int i = 0; i < 65; ++i) {
    root["mcpServers"]["s" + std::to_string(i)] =
        Value{{"command", (dir_.path() / "no-such-server").string()}};
  }
  const std::string path = write("many.json", json::write(root));
  auto list = [&](int server, const char* action = "list") {
    return call(
        "mcp_list",
        Value{{"configPath", path}, {"server", "s" + std::to_string(server)}, {"action", action}});
  };
  for (int i = 0; i < 64; ++i) {
    const ToolReply done = list(i);
    ASSERT_EQ(done.status, 2u);
    ASSERT_EQ(done.text,
              "failed to start MCP stdio server: No such file or directory (os error 2)");
  }
  const std::string full =
      "MCP connection limit (64) reached; close unused connections with mcp_list action=close";
  // Server 64 is the sixty-fifth key, as counting starts at 0. It is refused before any attempt to
  // start it, which the different error shows.
  EXPECT_EQ(list(64).text, full);
  EXPECT_EQ(list(3).text.find("MCP connection limit"),
            std::string::npos)  // a known key is no new entry
      << list(3).text;
  // Closing key 3 frees one place, which server 64 takes next. Key 3 then is the new one and is
  // refused in its turn, so a close really removes the entry.
  EXPECT_EQ(list(3, "close").status, 1u);
  EXPECT_TRUE(list(64).text.starts_with("failed to start MCP stdio server: "));
  EXPECT_EQ(list(3).text, full);
  // The shutdown event empties the registry, after which key 3 gets as far as the start again. The
  // second event below leaves nothing behind for later tests.
  host().send_event(qel::abi::EventKind::SessionShutdown);
  EXPECT_TRUE(list(3).text.starts_with("failed to start MCP stdio server: "));
  host().send_event(qel::abi::EventKind::SessionShutdown);
}

// A second call on a busy key waits for the entry lock under its own
// deadline and its own cancel flag.
TEST_F(StdioFixture, ACallWaitingForABusyConnectionTimesOutOrIsCancelled) {
  const std::string path = config();
  // The holder keeps the connection busy with a tool that does not answer. The calls after it use
  // the same configuration and session id, so that they meet on the same connection.
  Value hang = tool_call(path, "hang");
  hang["__qel"] = Value{{"sessionId", "lock-test"}};
  auto holder = host().start("mcp_call", json::write(hang));
  ASSERT_TRUE(holder);
  for (int i = 0; i < 1000 && read_pids(pidfile_).size() < 2; ++i) ::usleep(10000);
  ASSERT_EQ(read_pids(pidfile_).size(), 2u);

  harness::CallContext same;
  same.session_id = "lock-test";
  const auto asked = std::chrono::steady_clock::now();
  const ToolReply timed_out =
      call("mcp_call", tool_call(path, "echo", Value{{"timeoutSeconds", 1}}), same);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(timed_out.status, 2u);
  // The text names the connection lock and not the tool call, so a caller can tell that its own
  // request was not sent.
  EXPECT_EQ(timed_out.text, "MCP request connection lock timed out after 1 seconds");
  // The time is checked from both sides: the call must wait for its full second, with 10 ms of
  // slack for the clock, and must not go on waiting for the holder.
  EXPECT_GE(waited, std::chrono::milliseconds(990));
  EXPECT_LT(waited, std::chrono::seconds(3));

  Value waiting = tool_call(path, "echo");
  waiting["__qel"] = Value{{"sessionId", "lock-test"}};
  auto waiter = host().start("mcp_call", json::write(waiting));
  ASSERT_TRUE(waiter);
  ::usleep(50000);
  // The pause before this gives the waiter time to reach the lock, so the cancel meets a call that
  // is waiting there.
  ASSERT_TRUE(host().cancel("mcp_call", *waiter));
  harness::PollOutcome polled;
  for (int i = 0; i < 500 && polled.status == 0; ++i) {
    auto poll = host().poll("mcp_call", *waiter);
    ASSERT_TRUE(poll);
    polled = *poll;
    if (polled.status == 0) ::usleep(2000);
  }
  EXPECT_EQ(polled.status, 2u);
  EXPECT_EQ(polled.text, "MCP request cancelled");
  ASSERT_TRUE(host().release("mcp_call", *waiter));

  // The holder is ended last, after both waiters, as the connection had to stay busy until then.
  // The close that follows uses the same session, or it would not name this connection.
  ASSERT_TRUE(host().cancel("mcp_call", *holder));
  ASSERT_TRUE(host().release("mcp_call", *holder));
  Value closing = target(path);
  closing["action"] = "close";
  EXPECT_EQ(call("mcp_list", closing, same).status, 1u);
  expect_no_server_left();
}

TEST_F(StdioFixture, ADisabledServerIsRefusedAndItsConnectionClosed) {
  const std::string path = config(Value::object(), Value{{"enabled", false}});
  const ToolReply done = call("mcp_call", tool_call(path, "echo"));
  EXPECT_EQ(done.status, 2u);
  // The exact text shows that the call stops at the configuration: the fixture server works and
  // would otherwise have answered.
  EXPECT_EQ(done.text, "MCP server \"fx\" is disabled");
}

// The values of env entries named as credentials are masked in the error
// texts the adapter builds; other values, and a tool's own result, stay.
TEST_F(StdioFixture, ErrorTextsHideConfiguredSecretEnvValues) {
  // One variable is named like a credential and the other is not, and both values are put into the
  // same sentence, so each error shows what is hidden and what stays.
  const std::string path =
      config(Value{{"FIXTURE_API_KEY", "fx-secret-0042"}, {"FIXTURE_NOTE", "plain-note-value"}});
  const std::string told = "key fx-secret-0042, note plain-note-value";
  struct Case {
    const char* tool;
    std::string error;
  };
  // The sentence comes back by three ways: the server's error output, a JSON-RPC error, and a
  // result marked as failed. The last is the tool's own answer and is passed on unmasked, even
  // though it becomes the text of a failed call.
  const std::vector<Case> cases = {
      {"tell_stderr",
       "MCP server closed pipe\nMCP server stderr:\nkey [credential], note plain-note-value"},
      {"tell_error", "MCP JSON-RPC error -32000: key [credential], note plain-note-value"},
      {"tell_result", "MCP tool execution failed: " + told},
  };
  for (const Case& c : cases) {
    Value extra = Value::object();
    extra["arguments"] = Value{{"text", told}};
    const ToolReply done = call("mcp_call", tool_call(path, c.tool, extra));
    EXPECT_EQ(done.status, 2u) << c.tool;
    EXPECT_EQ(done.text, c.error) << c.tool;
  }
  close(path);
  expect_no_server_left();
}

using EverythingStdio = McpTest;

// Runs the main path against a server that was not written for these tests, to show that the
// adapter does not merely agree with its own fixture.
TEST_F(EverythingStdio, ListsAndCallsTheEchoToolOfTheOfficialServer) {
  const std::string script = peer_script("server-everything", "index.js");
  PeerProcesses processes(script);
  Value server = Value::object();
  server["command"] = "node";
  server["args"] = Value::array({script, "stdio"});
  Value root = Value::object();
  root["mcpServers"]["everything"] = server;
  const std::string path = write("mcp.json", json::write(root));
  Value arguments = Value::object();
  arguments["configPath"] = path;
  arguments["server"] = "everything";
  const ToolReply listed = call("mcp_list", arguments);
  ASSERT_EQ(listed.status, 1u) << listed.text;
  // The listing has just succeeded, so the process must be up now; seeing it here gives the check
  // for its end after the close something to go by.
  processes.see_running();
  bool has_echo = false;
  const Value discovery = reply_of(listed);
  for (const Value& tool : discovery["tools"]) has_echo = has_echo || tool["name"] == "echo";
  EXPECT_TRUE(has_echo);

  arguments["tool"] = "echo";
  arguments["arguments"] = Value{{"message", "hello"}};
  const ToolReply done = call("mcp_call", arguments);
  ASSERT_EQ(done.status, 1u) << done.text;
  EXPECT_NE(done.content.find("hello"), std::string::npos);

  // With the tool and its input removed, the same object serves mcp_resource, which lists when no
  // action is given.
  arguments.erase("tool");
  arguments.erase("arguments");
  const ToolReply resources = call("mcp_resource", arguments);
  ASSERT_EQ(resources.status, 1u) << resources.text;
  EXPECT_FALSE(reply_of(resources)["resources"].empty());

  arguments["action"] = "close";
  EXPECT_EQ(call("mcp_list", arguments).status, 1u);
  processes.expect_gone();
}

}  // namespace
}  // namespace qel::mcp::testing
