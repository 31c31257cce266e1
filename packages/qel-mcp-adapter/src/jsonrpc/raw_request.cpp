// mcp_request: one raw JSON-RPC request over a private HTTP connection,
// without handshake, session or configured headers.
#include "../lib/adapter.hpp"
#include "qel/json/member.hpp"
#include "qel/json/writer.hpp"
#include "qel/mcp/http_transport.hpp"
#include "qel/text/white_space.hpp"

namespace qel::mcp::adapter {

Result<std::string> run_mcp_request(const json::Value& arguments, const CancelFlags& cancel) {
  auto url = string_param(arguments, "url");
  if (!url) return std::move(url).take_error();
  auto method = string_param(arguments, "method");
  if (!method) return std::move(method).take_error();
  // size() counts bytes, so the limit is on the UTF-8 length: 100 two-byte characters make 200 and
  // pass, 101 make 202 and are refused.
  if (text::is_blank(*method) || method->size() > 200) {
    return fail("MCP method must contain 1-200 characters");
  }
  json::Value id = 1;
  if (const json::Value* given = json::find_member(arguments, "id")) {
    // An integer id keeps its JSON type in the request; a fractional number, a boolean or an
    // object is refused before a connection is built.
    if (!given->is_string() && !given->is_number_integer()) {
      return fail("MCP request id must be a string or integer");
    }
    id = *given;
  }
  uint64_t timeout = 60;
  if (const json::Value* given = json::find_member(arguments, "timeoutSeconds")) {
    // A value that unsigned_value cannot read becomes 0, so the lower bound refuses it together
    // with a given 0; 1 and 300 pass, 301 does not.
    const uint64_t seconds = json::unsigned_value(*given).value_or(0);
    if (seconds < 1 || seconds > 300)
      return fail("timeoutSeconds must be an integer from 1 to 300");
    timeout = seconds;
  }
  auto connection = build_http_client(HttpEndpoint{*url, {}, timeout}, "qel-mcp-adapter/0.2.8");
  if (!connection) return std::move(connection).take_error();
  json::Value request = json::Value::object();
  request["jsonrpc"] = "2.0";
  request["id"] = std::move(id);
  request["method"] = *method;
  const json::Value* params = json::find_member(arguments, "params");
  request["params"] = params != nullptr ? *params : json::Value::object();
  auto answer = (*connection)->exchange(request, cancel);
  if (!answer) return std::move(answer).take_error();
  // The answer is passed on whole, with no check here for an error inside it, unlike mcp_call,
  // whose reply goes through mcp_call_result.
  return tool_result_text(json::write(*answer));
}

}  // namespace qel::mcp::adapter
