#pragma once
// The JSON-RPC 2.0 messages that cross an MCP transport, the MCP tool
// record, and the checks every incoming message and awaited response pass.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::mcp {

using json::Value;

struct Request {
  std::string jsonrpc = "2.0";
  uint64_t id = 0;
  std::string method;
  std::optional<Value> params;
  // The caller reads the result from its text: a transport that holds the
  // answer as text hands the result over unparsed (Response::result_text)
  // once the answer passed every check of check_response, so a large result
  // read once is never built as a tree.
  bool result_as_text = false;

  static Request make(uint64_t id, std::string method, std::optional<Value> params);
  Value to_json() const;
};

struct Notification {
  std::string jsonrpc = "2.0";
  std::string method;
  std::optional<Value> params;

  Value to_json() const;
};

struct ErrorObject {
  int64_t code = 0;
  std::string message;
  std::optional<Value> data;
};

struct Response {
  std::string jsonrpc;
  uint64_t id = 0;
  std::optional<Value> result;
  std::optional<ErrorObject> error;
  // In place of `result`, its JSON text, when the request asked for it so
  // and the transport could (never JSON null).
  std::optional<std::string> result_text;
};

struct Tool {
  std::string name;
  std::string description;
  Value input_schema;  // null when the server gave none

  Value to_json() const&;
  Value to_json() &&;  // moves the members into the value
};

// Record readers; their texts carry no place. Each takes the value, so that
// what the record keeps moves out of it: pass it with std::move where it is
// not wanted after.
Result<Response> read_response(Value value);
Result<ErrorObject> read_error_object(Value value);
Result<Tool> read_tool(Value value);

// How a reader error names a value: "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string describe_value(const Value& value);

// The text in double quotes with quotes, backslashes and control
// characters escaped, as names appear inside error texts.
std::string quote_text(std::string_view text);

Status check_message(const Value& message);
Result<Response> check_response(Value message, uint64_t expected_id);
Result<Value> into_result(Response response);

}  // namespace qel::mcp
