// The tools over Streamable HTTP: against the official everything server on
// 127.0.0.1, and against the scripted server for what a real peer cannot be
// made to do (session expiry, streams with server requests, redirects).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "mcp_fixture.hpp"
#include "qel/http/testing/servers.hpp"
#include "qel/platform/process.hpp"

namespace qel::mcp::testing {
namespace {

// Looks a header up by its lower-cased name, so `name` must be passed in lower case. A header sent
// twice gives "<repeated>" instead of either value, so a test that expects a value also proves
// that it was sent exactly once.
std::string header_value(const Value& request, const std::string& name) {
  std::string found;
  int count = 0;
  for (const Value& header : request["headers"]) {
    std::string key = header[0];
    // The cast to unsigned char comes first because std::tolower is undefined for negative values,
    // which a plain char may hold.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) {
      found = header[1];
      ++count;
    }
  }
  return count == 1 ? found : (count == 0 ? "<none>" : "<repeated>");
}

// One node process serves the whole suite. gtest builds a new fixture object per test, so the
// port, the child and the ready flag are static: the suite set-up fills them and the tests share
// them.
class EverythingHttp : public McpTest {
 protected:
  // An ASSERT that fails here leaves `server_` null, which the check in SetUp turns into a failure
  // of the test rather than a call to a server that is not there.
  static void SetUpTestSuite() {
    // The port is chosen before the start and handed over in PORT, so the tests know the address
    // without reading the server's output, which goes to the null device.
    port_ = http::testing::free_port();
    platform::Command command;
    command.program = "node";
    command.args = {peer_script("server-everything", "index.js"), "streamableHttp"};
    command.environment_changes.emplace_back("PORT", std::to_string(port_));
    command.stdout_to = platform::OutputTo::kNullDevice;
    command.stderr_to = platform::OutputTo::kNullDevice;
    auto started = platform::start(command);
    ASSERT_TRUE(started) << started.error();
    // The child is moved to the heap because it must outlive this function; TearDownTestSuite
    // deletes it.
    server_ = new platform::Child(std::move(*started));
    ready_ = false;
  }
  // The first test waits until an initialize over the raw tool is answered.
  void SetUp() override {
    McpTest::SetUp();
    ASSERT_NE(server_, nullptr);
    // Up to 300 tries with pauses of 50 ms give a slow start at least 15 seconds. Once `ready_` is
    // set, the loop is skipped for the later tests of the suite.
    for (int i = 0; i < 300 && !ready_; ++i) {
      Value arguments = Value::object();
      arguments["url"] = url();
      arguments["method"] = "ping";
      arguments["timeoutSeconds"] = 5;
      // Readiness means that the HTTP exchange itself worked. An MCP error in the reply counts as
      // ready too, since it can come only from a server that is listening; a refused connection
      // gives the text looked for here.
      ready_ =
          call("mcp_request", arguments).text.find("MCP HTTP request failed") == std::string::npos;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ready_) << "the everything server did not come up";
  }
  // Deleting a null pointer does nothing, so this also holds when the start failed. The reset to
  // null keeps the pointer from dangling after the suite.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string url() { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  static inline uint16_t port_ = 0;
  static inline platform::Child* server_ = nullptr;
  static inline bool ready_ = false;
};

// Walks a server given by URL alone, without a configuration file, through discovery, a tool call,
// resources and the close. Such a server is reported under the name "http".
TEST_F(EverythingHttp, ListsCallsReadsAndClosesOverADirectUrl) {
  Value arguments = Value::object();
  // The upper-case scheme must be accepted like the lower-case one that url() gives to the later
  // calls.
  arguments["url"] = "HTTP://127.0.0.1:" + std::to_string(port_) + "/mcp";
  const ToolReply listed = call("mcp_list", arguments);
  ASSERT_EQ(listed.status, 1u) << listed.text;
  const Value discovery = reply_of(listed);
  EXPECT_EQ(discovery["server"], "http");
  bool has_echo = false;
  for (const Value& tool : discovery["tools"]) has_echo = has_echo || tool["name"] == "echo";
  EXPECT_TRUE(has_echo);

  // The URL from the listing stays in `arguments`; the two new members turn the same object into
  // an mcp_call.
  arguments["tool"] = "echo";
  arguments["arguments"] = Value{{"message", "over http"}};
  const ToolReply done = call("mcp_call", arguments);
  ASSERT_EQ(done.status, 1u) << done.text;
  EXPECT_NE(done.content.find("over http"), std::string::npos);

  Value resource = Value::object();
  resource["url"] = url();
  const ToolReply resources = call("mcp_resource", resource);
  ASSERT_EQ(resources.status, 1u) << resources.text;
  const Value listing = reply_of(resources);
  // Indexing the first resource below needs a non-empty list, hence an ASSERT and not an EXPECT.
  // Its URI is taken from the listing, so the test does not depend on how the server names its
  // resources.
  ASSERT_FALSE(listing["resources"].empty());
  resource["action"] = "read";
  resource["uri"] = listing["resources"][0]["uri"];
  const ToolReply read = call("mcp_resource", resource);
  ASSERT_EQ(read.status, 1u) << read.text;
  // The URI of the read is still set, so the refusal concerns the action and not a missing
  // argument.
  resource["action"] = "subscribe";
  const ToolReply subscribed = call("mcp_resource", resource);
  EXPECT_EQ(subscribed.text,
            "mcp_resource subscribe is not supported for HTTP servers yet (no push channel)");

  Value close = Value::object();
  close["url"] = url();
  close["action"] = "close";
  const ToolReply closed = call("mcp_list", close);
  ASSERT_EQ(closed.status, 1u) << closed.text;
  EXPECT_EQ(json::write(reply_of(closed)), R"({"server":"http","closed":true})");
}

// mcp_request hands back the JSON-RPC envelope, not a digest of it: the string id returns as it
// was given and the result keeps the server's own members.
TEST_F(EverythingHttp, RawRequestReturnsTheWholeResponse) {
  Value arguments = Value::object();
  arguments["url"] = url();
  arguments["method"] = "initialize";
  arguments["id"] = "init-1";
  arguments["params"] = Value{{"protocolVersion", "2025-06-18"},
                              {"capabilities", Value::object()},
                              {"clientInfo", Value{{"name", "t"}, {"version", "1"}}}};
  const ToolReply done = call("mcp_request", arguments);
  ASSERT_EQ(done.status, 1u) << done.text;
  const Value response = reply_of(done);
  EXPECT_EQ(response["id"], "init-1");
  EXPECT_TRUE(response["result"].contains("serverInfo"));
}

using RawRequestArguments = McpTest;

// The first case breaks two rules, a missing url and an empty method, and the url error must win.
// The others break one rule each: a blank method, an id of 1.5, a time-out one past 300, and a url
// that is present but empty, which is reported as invalid and not as missing.
TEST_F(RawRequestArguments, AreCheckedInOrder) {
  struct Case {
    Value arguments;
    const char* error;
  };
  const Case cases[] = {
      {Value{{"method", ""}}, "missing string parameter `url`"},
      {Value{{"url", "http://127.0.0.1:1/"}, {"method", "  "}},
       "MCP method must contain 1-200 characters"},
      {Value{{"url", "http://127.0.0.1:1/"}, {"method", "m"}, {"id", 1.5}},
       "MCP request id must be a string or integer"},
      {Value{{"url", "http://127.0.0.1:1/"}, {"method", "m"}, {"timeoutSeconds", 301}},
       "timeoutSeconds must be an integer from 1 to 300"},
      {Value{{"url", ""}, {"method", "m"}}, "invalid MCP URL: "},
  };
  for (const Case& c : cases) {
    const ToolReply done = call("mcp_request", c.arguments);
    EXPECT_EQ(done.status, 2u);
    // A prefix is compared because the text may go on, as after "invalid MCP URL: ", where the
    // reason follows.
    EXPECT_TRUE(done.text.starts_with(c.error)) << done.text;
  }
}

// Builds one scripted reply. `headers` is an array of [name, value] pairs, not an object, so the
// order is fixed and a name could occur twice.
Value answer(int status, Value headers, std::string body) {
  Value attempt = Value::object();
  attempt["status"] = status;
  attempt["headers"] = std::move(headers);
  attempt["body"] = std::move(body);
  return attempt;
}

// The scripted server's answer to initialize.
const std::string kScriptedInit =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{"tools":{}},"serverInfo":{"name":"scripted","version":"9"}}})";

// Scripted replies fix what the server says at each step, and the recorded requests show what the
// adapter sent. Tests that need a session use configured_server(); those that go through
// mcp_request pass the URL directly.
class ScriptedHttp : public McpTest {
 protected:
  // The arguments that name "scripted", the one server of a new
  // configuration.
  Value configured_server(const std::string& url, Value headers) {
    // Here the headers are a JSON object, as in a configuration file, unlike the pairs that
    // answer() takes.
    Value entry = Value::object();
    entry["url"] = url;
    entry["headers"] = std::move(headers);
    Value root = Value::object();
    root["mcpServers"]["scripted"] = std::move(entry);
    Value arguments = Value::object();
    arguments["configPath"] = write("mcp.json", json::write(root));
    arguments["server"] = "scripted";
    return arguments;
  }
};

// Six scripted replies meet six requests in order: initialize, the initialized notice, tools/list,
// the reply to the server's ping, tools/call and the closing DELETE. An extra or missing request
// would shift all that follow.
TEST_F(ScriptedHttp, SessionsStreamsRepliesExpiryAndTheClosingDelete) {
  auto server = http::testing::ScriptedServer::start();
  ASSERT_TRUE(server);
  // Four events precede or carry the answer: a notification, a ping to be answered, a response
  // with the foreign id 99, and the awaited id 2. They also mix LF with CR LF, put a comment line
  // before data and leave out the space after "data:".
  const std::string stream =
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n"
      ": a comment\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"method\":\"ping\"}\r\n\r\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n\n"
      "data:{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"t\"}]}}\n\n";
  Value attempts = Value::array();
  attempts.push_back(answer(200,
                            Value::array({Value::array({"Content-Type", "application/json"}),
                                          Value::array({"Mcp-Session-Id", "s-1"})}),
                            kScriptedInit));
  attempts.push_back(answer(202, Value::array(), ""));
  attempts.push_back(
      answer(200, Value::array({Value::array({"Content-Type", "text/event-stream"})}), stream));
  // Taken by the reply to ping "p1", which is posted while the event stream is still being read;
  // it therefore comes before the reply to tools/call.
  attempts.push_back(answer(202, Value::array(), ""));
  // A 404 while a session id is in force means that the session has expired. Without a session the
  // same status is reported as a plain 404, as AnswersThatBreakTheTransportRules shows.
  attempts.push_back(answer(404, Value::array(), ""));
  attempts.push_back(answer(200, Value::array(), ""));
  server->script("/mcp", attempts);

  // The two spellings of X-Token differ only in case and must merge into one header with the later
  // value. Accept and Content-Length belong to the transport, so the configured values must not
  // reach the wire.
  Value arguments = configured_server(server->url("/mcp"), Value{{"X-Token", "upper"},
                                                                 {"x-token", "lower"},
                                                                 {"Accept", "text/plain"},
                                                                 {"Content-Length", "5"}});
  const ToolReply listed = call("mcp_list", arguments);
  ASSERT_EQ(listed.status, 1u) << listed.text;
  // Finding tool "t" proves that the three events before the awaited one were passed over or
  // answered without ending the call.
  EXPECT_EQ(reply_of(listed)["tools"][0]["name"], "t");

  arguments["tool"] = "t";
  const ToolReply expired = call("mcp_call", arguments);
  EXPECT_EQ(expired.status, 2u);
  EXPECT_EQ(expired.text,
            "MCP HTTP session expired (404); connection will be reinitialized on the next call");

  const Value requests = server->requests();
  // Six requests also mean that the expired tools/call was not sent again, and that the DELETE had
  // already gone out when the call returned, as nothing waits for it here.
  ASSERT_EQ(requests.size(), 6u) << json::write(requests);
  EXPECT_EQ(header_value(requests[0], "accept"), "application/json, text/event-stream");
  EXPECT_EQ(header_value(requests[0], "x-token"), "lower");
  // The first request can carry neither header: the protocol version and the session id are both
  // learned from its answer. From the second request on they are expected.
  EXPECT_EQ(header_value(requests[0], "mcp-protocol-version"), "<none>");
  EXPECT_EQ(header_value(requests[0], "mcp-session-id"), "<none>");
  EXPECT_EQ(header_value(requests[0], "user-agent"), "qel-mcp-adapter/0.2.8");
  EXPECT_NE(header_value(requests[0], "content-length"), "5");
  EXPECT_EQ(header_value(requests[1], "mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(header_value(requests[1], "mcp-session-id"), "s-1");
  EXPECT_EQ(requests[1]["body"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The reply repeats the server's string id "p1", quotes included; ids of server requests are not
  // turned into numbers.
  EXPECT_EQ(requests[3]["body"], R"({"jsonrpc":"2.0","id":"p1","result":{}})");
  EXPECT_EQ(requests[4]["method"], "POST");
  EXPECT_EQ(requests[5]["method"], "DELETE");
  EXPECT_EQ(header_value(requests[5], "mcp-session-id"), "s-1");
  // The configured header goes with every request, the closing DELETE
  // included; the configured Accept with none.
  for (const Value& request : requests) {
    EXPECT_EQ(header_value(request, "x-token"), "lower") << request["method"];
    if (request["method"] == "POST") {
      EXPECT_EQ(header_value(request, "accept"), "application/json, text/event-stream");
    }
  }
}

// A JSON-RPC error that echoes the configured credential headers shows
// neither; a header that carries no credential stays readable.
TEST_F(ScriptedHttp, ErrorTextsHideConfiguredSecretHeaderValues) {
  auto server = http::testing::ScriptedServer::start();
  ASSERT_TRUE(server);
  const std::string refused =
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":)"
      R"("refused Authorization: Bearer mcp-token-0042, X-Api-Key: mcp-key-0042, )"
      R"(X-Trace: trace-0042, echoed {\"k\":\"mcp\u002dkey-0042\"}"}})";
  const Value json_type = Value::array({Value::array({"Content-Type", "application/json"})});
  server->script(
      "/mcp", Value::array({answer(200, json_type, kScriptedInit), answer(202, Value::array(), ""),
                            answer(200, json_type, refused)}));
  // The whole Authorization value is masked, the word Bearer included, while X-Trace shows that
  // being configured does not make a header secret.
  const Value arguments =
      configured_server(server->url("/mcp"), Value{{"Authorization", "Bearer mcp-token-0042"},
                                                   {"X-Api-Key", "mcp-key-0042"},
                                                   {"X-Trace", "trace-0042"}});
  const ToolReply listed = call("mcp_list", arguments);
  EXPECT_EQ(listed.status, 2u);
  EXPECT_EQ(listed.text,
            "MCP JSON-RPC error -32001: refused Authorization: [credential], X-Api-Key: "
            "[credential], X-Trace: trace-0042, echoed {\"k\":\"[credential]\"}");
}

// A space or an empty string cannot be a header name, and CR or LF in a value would end the header
// line early and let the rest pass as a header of its own. The errors name the header and not a
// failed connection to port 1, so the check comes first.
TEST_F(ScriptedHttp, RefusesConfiguredHeadersThatCannotBeSent) {
  struct Case {
    Value headers;
    const char* error;
  };
  const Case cases[] = {
      {Value{{"X Token", "v"}}, "invalid HTTP header name"},
      {Value{{"", "v"}}, "invalid HTTP header name"},
      {Value{{"X-Token", "a\nInjected: yes"}}, "failed to parse header value"},
      {Value{{"X-Token", "a\rb"}}, "failed to parse header value"},
  };
  for (const Case& c : cases) {
    Value root = Value::object();
    root["mcpServers"]["bad"] = Value{{"url", "http://127.0.0.1:1/mcp"}, {"headers", c.headers}};
    Value arguments = Value::object();
    arguments["configPath"] = write("bad.json", json::write(root));
    arguments["server"] = "bad";
    const ToolReply done = call("mcp_list", arguments);
    EXPECT_EQ(done.status, 2u);
    EXPECT_NE(done.text.find(c.error), std::string::npos)
        << json::write(c.headers) << " -> " << done.text;
  }
}

// These calls use the raw tool with no session and no id argument, so the request id is 1. A JSON
// answer with id 2 fails at once, but a stream event with id 7 is skipped and the error comes when
// the stream ends.
TEST_F(ScriptedHttp, AnswersThatBreakTheTransportRules) {
  auto server = http::testing::ScriptedServer::start();
  ASSERT_TRUE(server);
  struct Case {
    Value attempt;
    const char* error;
  };
  // The redirect is reported, not followed. "Application/JSON; charset=utf-8" passes as JSON and
  // fails only on its id, so case and parameters of the type do not matter; a missing type does.
  const Case cases[] = {
      {answer(301, Value::array({Value::array({"Location", "/elsewhere"})}), ""),
       "MCP HTTP server returned 301 Moved Permanently"},
      {answer(404, Value::array(), ""), "MCP HTTP server returned 404 Not Found"},
      {answer(200, Value::array(), "{}"), "unsupported MCP HTTP content type: "},
      {answer(200,
              Value::array({Value::array({"Content-Type", "Application/JSON; charset=utf-8"})}),
              R"({"jsonrpc":"2.0","id":2,"result":{}})"),
       "MCP response ID does not match request"},
      {answer(200, Value::array({Value::array({"Content-Type", "text/event-stream"})}),
              "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n"),
       "MCP SSE stream ended before matching response"},
      {answer(200, Value::array({Value::array({"Content-Type", "text/event-stream"})}),
              "id: e1\nretry: 500\ndata:\n\n"),
       "MCP SSE stream ended before matching response"},
      {answer(200,
              Value::array({Value::array({"Content-Type", "application/json"}),
                            Value::array({"Mcp-Session-Id", "has space"})}),
              R"({"jsonrpc":"2.0","id":1,"result":{}})"),
       "invalid MCP session ID"},
  };
  for (const Case& c : cases) {
    server->script("/raw", Value::array({c.attempt}));
    Value arguments = Value::object();
    arguments["url"] = server->url("/raw");
    arguments["method"] = "x";
    const ToolReply done = call("mcp_request", arguments);
    EXPECT_EQ(done.status, 2u);
    EXPECT_TRUE(done.text.starts_with(c.error)) << done.text;
  }
}

// A server of the newer protocol opens every stream with an event that has
// an id and a retry hint but empty data; the response follows it.
TEST_F(ScriptedHttp, AnEventWithEmptyDataIsNoMessage) {
  auto server = http::testing::ScriptedServer::start();
  ASSERT_TRUE(server);
  // Two events without content come first: one whose data field is empty, and one whose bare
  // "data" line has no colon, which the event stream format reads as the same thing. Parsing
  // either as JSON would fail the call before the real answer.
  const std::string stream =
      "id: e1\nretry: 500\ndata:\n\n"
      "data\n\n"
      "id: e2\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n\n";
  server->script(
      "/primed",
      Value::array({answer(200, Value::array({Value::array({"Content-Type", "text/event-stream"})}),
                           stream)}));
  Value arguments = Value::object();
  arguments["url"] = server->url("/primed");
  arguments["method"] = "tools/list";
  const ToolReply done = call("mcp_request", arguments);
  ASSERT_EQ(done.status, 1u) << done.text;
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(reply_of(done)["result"], (Value{{"ok", true}}));
}

// An endpoint is read as a browser reads it: "http:" without the two
// slashes, an upper-case scheme and host and the default port written out
// all reach the server in the normal form.
TEST_F(ScriptedHttp, EndpointUrlsAreReadByTheUrlStandard) {
  auto server = http::testing::ScriptedServer::start();
  ASSERT_TRUE(server);
  const std::string json_answer = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";
  server->script(
      "/x",
      Value::array({answer(200, Value::array({Value::array({"Content-Type", "application/json"})}),
                           json_answer)}));
  // Cuts the port out of the server's own URL, which must start with exactly this prefix, so that
  // it can be set into the spellings below.
  const std::string port = server->url("").substr(std::string("http://127.0.0.1:").size());
  // The last spelling uses backslashes for the slashes, in the path too; the URL standard reads
  // them as slashes for http. The C++ literal doubles each of them.
  for (const std::string& url : {"http:127.0.0.1:" + port + "/x", "HTTP://127.0.0.1:" + port + "/x",
                                 "http:\\\\127.0.0.1:" + port + "\\x"}) {
    Value arguments = Value::object();
    arguments["url"] = url;
    arguments["method"] = "tools/list";
    const ToolReply done = call("mcp_request", arguments);
    ASSERT_EQ(done.status, 1u) << url << ": " << done.text;
    EXPECT_EQ(reply_of(done)["result"], (Value{{"ok", true}})) << url;
  }
  for (const Value& request : server->requests()) EXPECT_EQ(request["target"], "/x");
}

// Status lines of this process, in kB.
uint64_t status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // stoull skips the blanks after the colon and stops at the unit, so "VmHWM:   1234 kB" gives
    // 1234.
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// An answer far past the limit, sent faster than it is decoded (every ping
// in front of it waits for its reply's round trip): the transfer stops once
// the limit has been handed over, so the answer never takes much more
// memory than the limit itself.
TEST_F(ScriptedHttp, AnEndlessStreamStopsAtTheLimit) {
  auto server = http::testing::ScriptedServer::start();
  ASSERT_TRUE(server);
  // The 300 pings come first in the stream, and each needs a POST of its own in reply, so the
  // reader falls behind while the padding keeps arriving.
  std::string pings;
  for (int i = 0; i < 300; ++i) {
    pings +=
        "data: {\"jsonrpc\":\"2.0\",\"id\":\"p" + std::to_string(i) + "\",\"method\":\"ping\"}\n\n";
  }
  Value stream =
      answer(200, Value::array({Value::array({"Content-Type", "text/event-stream"})}), pings);
  // With no length announced, the adapter cannot refuse the body up front; it has to count the
  // bytes as they come.
  stream["framing"] = "close";
  // One padding line has 50 bytes, so 4,000,000 of them make about 190 MiB. They are comment
  // lines, which form no event, so the limit must count the stream's bytes and not only its
  // messages.
  stream["repeat"] =
      Value{{"data", ": padding padding padding padding padding padding\n"}, {"count", 4000000}};
  server->script("/endless", Value::array({stream, answer(202, Value::array(), "")}));
  // On Linux, writing 5 here resets the peak resident size to the present size. Without it a
  // higher peak from an earlier test would hide the growth. The temporary stream is closed at the
  // end of the statement, so the write is done before the peak is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  const uint64_t before = status_kb("VmHWM");
  Value arguments = Value::object();
  arguments["url"] = server->url("/endless");
  arguments["method"] = "tools/list";
  const ToolReply done = call("mcp_request", arguments);
  EXPECT_EQ(done.text, "MCP response exceeded the 16 MiB limit");
  const uint64_t grown_mb = (status_kb("VmHWM") - before) / 1024;
  std::printf("peak resident growth over a %d MiB stream: %llu MiB\n", 4000000 * 50 / 1048576,
              static_cast<unsigned long long>(grown_mb));
  // The bound leaves room for buffers above the 16 MiB limit, yet lies far below the 190 MiB that
  // taking in the whole stream would cost.
  EXPECT_LT(grown_mb, 80u);
}

TEST_F(ScriptedHttp, ATimedOutRequestSendsOneCancelNotice) {
  auto server = http::testing::ScriptedServer::start();
  ASSERT_TRUE(server);
  Value stall = answer(200, Value::array({Value::array({"Content-Type", "application/json"})}), "");
  // The reply's head comes after 3 seconds, well past the 1 second time-out, so the call is still
  // waiting for the status line when it gives up.
  stall["head_delay_ms"] = 3000;
  server->script("/slow", Value::array({stall, answer(202, Value::array(), "")}));
  Value arguments = Value::object();
  arguments["url"] = server->url("/slow");
  arguments["method"] = "tools/list";
  arguments["id"] = 5;
  arguments["timeoutSeconds"] = 1;
  const ToolReply done = call("mcp_request", arguments);
  EXPECT_EQ(done.text, "MCP request tools/list timed out after 1 seconds");
  Value requests;
  // The notice may reach the server after the call has returned, so the requests are read again
  // for up to 2 seconds of pauses.
  for (int i = 0; i < 100; ++i) {
    requests = server->requests();
    if (requests.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(requests.size(), 2u);
  // The notice must name id 5, the one given in the arguments, and repeat the error text as its
  // reason; it has no id of its own because it is a notification.
  EXPECT_EQ(requests[1]["body"],
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,)"
            R"("reason":"MCP request tools/list timed out after 1 seconds"}})");
}

}  // namespace
}  // namespace qel::mcp::testing
