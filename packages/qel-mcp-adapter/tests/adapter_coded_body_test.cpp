// An MCP server over HTTP that compresses its answers unasked: nothing asks
// for a content coding, so the call fails with a text that names it, not
// with what its bytes would have been read as.
#include "mcp_fixture.hpp"
#include "qel/http/testing/servers.hpp"

namespace qel::mcp::testing {
namespace {

using CodedHttp = McpTest;

TEST_F(CodedHttp, ACompressedAnswerIsNamedAsSuch) {
  auto server = http::testing::ScriptedServer::start();
  ASSERT_TRUE(server);
  // {"ok":true} in gzip: what the reader would take for JSON or events.
  const std::string gzip_hex = "1f8b0800000000000203ab56cacf56b22a292a4dad0500905fd4a70b000000";
  const std::string refusal =
      "response body uses content coding gzip, which was not asked for and is not decoded";
  struct Case {
    const char* type;
    std::string error;
  };
  const Case cases[] = {
      {"application/json", "read MCP HTTP response: " + refusal},
      {"text/event-stream", "read MCP SSE response: " + refusal},
  };
  for (const Case& c : cases) {
    Value attempt = Value::object();
    attempt["headers"] = Value::array(
        {Value::array({"Content-Type", c.type}), Value::array({"Content-Encoding", "gzip"})});
    attempt["pieces"] = Value::array({{{"hex", gzip_hex}}});
    server->script("/coded", Value::array({attempt}));
    Value arguments = Value::object();
    arguments["url"] = server->url("/coded");
    arguments["method"] = "x";
    const ToolReply done = call("mcp_request", arguments);
    EXPECT_EQ(done.status, 2u) << c.type;
    EXPECT_EQ(done.text, c.error) << c.type;
  }
}

}  // namespace
}  // namespace qel::mcp::testing
