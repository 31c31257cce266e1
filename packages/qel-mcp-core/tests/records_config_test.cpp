// The JSON-RPC checks and readers, the configuration reader, the event
// stream splitter and the two result renderings, as tables of cases.
#include <gtest/gtest.h>

#include "qel/json/json.hpp"
#include "qel/mcp/config.hpp"
#include "qel/mcp/handshake.hpp"
#include "qel/mcp/http_transport.hpp"
#include "qel/mcp/records.hpp"
#include "qel/mcp/runtime.hpp"

namespace qel::mcp {
namespace {

Value read(const char* text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Value();
}

TEST(CheckResponse, AppliesTheChecksInOrder) {
  struct Case {
    const char* message;
    const char* error;  // empty: into_result succeeds
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", "MCP response has neither result nor error"},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":null})",
       "MCP response must contain exactly one of result or error"},
      {R"({"jsonrpc":"2.0","id":1,"error":null})", "MCP response has neither result nor error"},
      {R"({"jsonrpc":"2.0","id":"1","result":{}})", "MCP response ID does not match request"},
      {R"({"jsonrpc":"2.0","id":1.0,"result":{}})", "MCP response ID does not match request"},
      {R"({"jsonrpc":"2.0","id":-1,"result":{}})", "MCP response ID does not match request"},
      {R"({"jsonrpc":"2.0","id":2})", "MCP response ID does not match request"},
      {R"([{"jsonrpc":"2.0","id":1,"result":{}}])", "MCP message must use JSON-RPC 2.0"},
      {R"({"jsonrpc":"2.00","id":1,"result":{}})", "MCP message must use JSON-RPC 2.0"},
      {R"({"jsonrpc":2,"id":1,"result":{}})", "MCP message must use JSON-RPC 2.0"},
      {R"({"jsonrpc":"2.0","method":"x","error":null})",
       "MCP message cannot combine method with result or error"},
      {R"({"jsonrpc":"2.0","id":1,"error":[-32601,"no such method"]})",
       "MCP JSON-RPC error -32601: no such method"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601.0,"message":"m"}})",
       "decode MCP response: invalid type: floating point `-32601.0`, expected i64"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":5}})",
       "decode MCP response: missing field `message`"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":5,"message":"m","data":[1]}})",
       "MCP JSON-RPC error 5: m"},
      {R"({"jsonrpc":"2.0","id":1,"error":[1,"m",null,4]})",
       "decode MCP response: invalid length 4, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    auto response = check_response(read(c.message), 1);
    std::string error;
    if (!response) {
      error = response.error();
    } else if (auto result = into_result(std::move(*response)); !result) {
      error = result.error();
    }
    EXPECT_EQ(error, c.error) << c.message;
  }
}

TEST(ReadTool, TakesDefaultsAndRefusesBadShapes) {
  struct Case {
    const char* tool;
    const char* written;  // or the error
  };
  const Case cases[] = {
      {R"({"name":"a"})", R"({"name":"a","description":"","inputSchema":null})"},
      {R"(["a"])", R"({"name":"a","description":"","inputSchema":null})"},
      {R"({"name":"a","description":"d","inputSchema":{"type":"object","required":["x"]},"x":1})",
       R"({"name":"a","description":"d","inputSchema":{"type":"object","required":["x"]}})"},
      {R"(["a","d",{"type":"object"}])",
       R"({"name":"a","description":"d","inputSchema":{"type":"object"}})"},
      {R"({"name":"a","description":null})", "invalid type: null, expected a string"},
      {R"(["a","b",{},4])", "invalid length 4, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Tool with 3 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct Tool"},
  };
  for (const Case& c : cases) {
    auto tool = read_tool(read(c.tool));
    EXPECT_EQ(tool ? json::write(tool->to_json()) : tool.error(), c.written) << c.tool;
    // The listing moves each tool into its value: the same members.
    if (tool) EXPECT_EQ(json::write(std::move(*tool).to_json()), c.written) << c.tool;
  }
}

TEST(FlattenToolResult, RendersTextImagesOtherItemsAndStructuredContent) {
  struct Case {
    const char* result;
    const char* text;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})",
       "a\n[MCP image content omitted]\nb"},
      {R"({"content":[{"type":"text"}]})", R"({"content":[{"type":"text"}]})"},
      {R"({"content":[{"Type":"text","text":"x"}]})", R"({"Type":"text","text":"x"})"},
      {R"({"content":[],"structuredContent":null})", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(flatten_tool_result(read(c.result)), c.text);
  EXPECT_FALSE(check_tool_error(read(R"({"isError":true,"content":[]})")));
  EXPECT_TRUE(check_tool_error(read(R"({"isError":"true"})")));
}

TEST(FlattenResourceContents, JoinsItemsAndCutsLongTextsOnACharacterBoundary) {
  EXPECT_EQ(flatten_resource_contents(read(
                R"({"contents":[{"uri":"a","text":"x"},{"uri":"n"},{"uri":"b","blob":"AAAA"}]})")),
            "a\nx\nb\n[blob, 4 base64 chars]");
  EXPECT_EQ(flatten_resource_contents(read(R"({"other":1})")), R"({"other":1})");
  Value big = Value::object();
  std::string body(19998, 'x');
  body.append("\xC3\xA9\xC3\xA9");
  big["contents"] = Value::array({Value{{"uri", ""}, {"text", body}}});
  const std::string text = flatten_resource_contents(big);
  EXPECT_EQ(text, "\n" + std::string(19998, 'x') + "\n[truncated]");
}

TEST(ParseConfig, ReadsEntriesWithoutTagsAndReportsFaults) {
  struct Case {
    const char* text;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"other": 1})", ""},
      {R"({"mcpServers": {"a": {"command": "x", "url": "http://h/"}}})", ""},
      {R"({"mcpServers": {"a": {"command": 5, "url": "http://h/"}}})", ""},
      {R"({"mcpServers": {"a": {"command": "x", "timeout": 0}}})", ""},
      {R"({"mcpServers": {"a": {"command": "x", "timeout": 1.5}}})",
       "invalid mcp config: data did not match any variant of untagged enum McpServerConfig at "
       "line 1 column "},
      {R"({"mcpServers": {"a": {"command": "x", "exposure": "Direct"}}})",
       "invalid mcp config: data did not match any variant of untagged enum McpServerConfig"},
      {R"({"mcpServers": {}, "mcpServers": {}})",
       "invalid mcp config: duplicate field `mcpServers`"},
      {R"({"mcpServers": 5})", "invalid mcp config: invalid type: integer `5`, expected a map"},
      {R"(7)", "invalid mcp config: invalid type: integer `7`, expected struct McpConfig"},
      {"{\n  \"mcpServers\": {", "invalid mcp config: "},
      {"\xEF\xBB\xBF{}", "invalid mcp config: "},
      {R"({"mcpServers": {"a b": {"command": "x"}}})", "invalid MCP server name \"a b\""},
      {R"({"mcpServers": {"": {"command": "x"}}})", "invalid MCP server name \"\""},
      {R"({"mcpServers": {"a x": {"command": "x"}, "B x": {"command": "x"}}})",
       "invalid MCP server name \"B x\""},
      {R"({"mcpServers": {"a": {"command": "   "}}})", "MCP server \"a\" has an empty command"},
      {R"({"mcpServers": {"a": {"url": " "}}})", "MCP server \"a\" has an empty URL"},
  };
  for (const Case& c : cases) {
    auto config = parse_config(c.text);
    const std::string error = config ? "" : config.error();
    EXPECT_TRUE(error.starts_with(c.error)) << c.text << " -> " << error;
    if (*c.error == '\0') {
      EXPECT_TRUE(config.ok()) << c.text << " -> " << error;
    }
    if (std::string_view(c.error).starts_with("invalid mcp config")) {
      EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    }
  }
  auto mixed = parse_config(
      R"({"mcpServers": {"a": {"command": "x", "url": "u"}, "b": {"command": 5, "url": "u"},
                                              "a": {"command": " y "}}})");
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(std::get<StdioServer>(mixed->servers.at("a")).command, " y ");
  EXPECT_TRUE(std::holds_alternative<HttpServer>(mixed->servers.at("b")));
}

TEST(SseEventReader, SplitsEventsWhateverTheChunks) {
  const std::string stream =
      "\xEF\xBB\xBF"
      "data: a\r\ndata:b\r\n\r\n: c\n\ndata\n\nid: e1\nretry: 500\ndata:\n\nevent: x\ndata: {}\n\n";
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SseEventReader reader;
    auto first = reader.feed(std::string_view(stream).substr(0, cut));
    auto second = reader.feed(std::string_view(stream).substr(cut));
    ASSERT_TRUE(first && second);
    std::vector<std::string> events = *first;
    events.insert(events.end(), second->begin(), second->end());
    EXPECT_EQ(events, (std::vector<std::string>{"a\nb", "{}"})) << cut;
  }
}

TEST(ValidateDirectUrl, NormalisesAndRefuses) {
  struct Case {
    const char* url;
    const char* result;
  };
  const Case cases[] = {
      {"HTTP://LOCALHOST:80/mcp", "http://localhost/mcp"},
      {"ftp://host/mcp", "MCP URL must use http or https and include a host"},
      {"mailto:someone", "MCP URL must use http or https and include a host"},
      {"http://user@host/", "use configured headers instead of embedded URL credentials"},
      {"http://user:secret@host/", "use configured headers instead of embedded URL credentials"},
      {"not a url", "invalid MCP URL: relative URL without a base"},
      {"http:127.0.0.1:9/x", "http://127.0.0.1:9/x"},
      {"HTTPS://Example.COM:443", "https://example.com/"},
      {"http://@host/", "http://host/"},
      {"http://:pw@host/", "use configured headers instead of embedded URL credentials"},
      {"http:///", "invalid MCP URL: empty host"},
  };
  for (const Case& c : cases) {
    auto url = validate_direct_url(c.url);
    const std::string text = url ? *url : url.error();
    EXPECT_TRUE(text.starts_with(c.result)) << c.url << " -> " << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
  }
}

TEST(RequestControl, ClampsTheLimitAndPutsCancellationFirst) {
  EXPECT_EQ(RequestControl(0, "m", CancelFlags::fresh()).seconds(), 1u);
  EXPECT_EQ(RequestControl(1000, "m", CancelFlags::fresh()).timeout_text(),
            "MCP request m timed out after 300 seconds");
  CancelFlags flags = CancelFlags::fresh();
  flags.call->store(true);
  EXPECT_EQ(RequestControl(1, "m", flags).check().error(), "MCP request cancelled");
  EXPECT_EQ(string_param(read(R"({"a":5})"), "a").error(), "missing string parameter `a`");
}

}  // namespace
}  // namespace qel::mcp
