/*
 * Turns JSON-RPC records into JSON and back, and enforces the rules a message must meet. The read
 * functions share members_of, which finds a record's members by key or by position, and then move
 * the contents out of the value they were given. For an answer, check_response tests the protocol
 * rules first and decodes second, and into_result reduces the decoded record to its value or an
 * error. Failures come back as text that says what was found and what was expected.
 */
#include "qel/mcp/records.hpp"

#include <limits>

#include "qel/json/member.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/writer.hpp"

namespace qel::mcp {
namespace {

// The first `required` positions are the mandatory ones, so a key list passed with a shape must
// put its mandatory keys first and hold no more than `members` keys.
struct Shape {
  const char* record;        // "struct Response"
  const char* array_wanted;  // "struct Response with 4 elements"
  size_t members;
  size_t required;
};

constexpr Shape kResponseShape{"struct Response", "struct Response with 4 elements", 4, 2};
constexpr Shape kErrorShape{"struct ErrorObject", "struct ErrorObject with 3 elements", 3, 2};
constexpr Shape kToolShape{"struct Tool", "struct Tool with 3 elements", 3, 1};

// Reading 5 where text is wanted gives "invalid type: integer `5`, expected a string".
Error invalid_type(const Value& found, std::string_view expected) {
  return fail("invalid type: " + describe_value(found) + ", expected " + std::string(expected));
}

// The record's members by position: from an object by key (absent keys
// null-pointers), or from an array by index. The reader takes what it keeps
// out of them instead of copying it.
Result<std::vector<Value*>> members_of(Value& value, const Shape& shape,
                                       std::initializer_list<const char*> keys) {
  // Slots that stay null mark absent members. The pointers lead into `value`, so the caller must
  // keep it alive while using them.
  std::vector<Value*> members(shape.members, nullptr);
  if (value.is_object()) {
    size_t index = 0;
    for (const char* key : keys) {
      members[index] = json::find_member(value, key);
      ++index;
    }
    // A second pass in key order makes the error name the first missing mandatory key: for a
    // response {"result": 1} that is `jsonrpc`, not `id`.
    index = 0;
    for (const char* key : keys) {
      if (index >= shape.required) break;
      if (members[index] == nullptr) return fail(std::string("missing field `") + key + "`");
      ++index;
    }
    return members;
  }
  if (value.is_array()) {
    // An array may leave out trailing optional members only. For a response, 1 element is too
    // short, 2 to 4 are accepted and 5 are too many.
    if (value.size() < shape.required) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected " +
                  shape.array_wanted);
    }
    if (value.size() > shape.members) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected fewer elements in array");
    }
    for (size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
    return members;
  }
  return invalid_type(value, shape.record);
}

Result<std::string> read_text(Value& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return std::move(value.get_ref<std::string&>());
}

// Integers that are not negative pass however they are stored; -3 fails as an invalid value, and
// 3.0 as an invalid type because it is a float.
Result<uint64_t> read_u64(const Value& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n >= 0) return static_cast<uint64_t>(n);
    return fail("invalid value: integer `" + std::to_string(n) + "`, expected u64");
  }
  return invalid_type(value, "u64");
}

Result<int64_t> read_i64(const Value& value) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    // The range test comes before the cast, so 9223372036854775808 is refused instead of wrapping
    // to a negative number.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected i64");
    }
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return invalid_type(value, "i64");
}

// An explicit null reads the same as an absent member; anything else is moved out, leaving the
// source value spent.
std::optional<Value> optional_value(Value* member) {
  if (member == nullptr || member->is_null()) return std::nullopt;
  return std::move(*member);
}

}  // namespace

Request Request::make(uint64_t id, std::string method, std::optional<Value> params) {
  Request request;
  request.id = id;
  request.method = std::move(method);
  request.params = std::move(params);
  return request;
}

Value Request::to_json() const {
  Value out = Value::object();
  out["jsonrpc"] = jsonrpc;
  out["id"] = id;
  out["method"] = method;
  // Absent params are left out of the message, not written as null.
  if (params) out["params"] = *params;
  return out;
}

Value Notification::to_json() const {
  Value out = Value::object();
  out["jsonrpc"] = jsonrpc;
  out["method"] = method;
  if (params) out["params"] = *params;
  return out;
}

// Copies the tool and hands the temporary to the overload below, so both forms write the same
// members. The temporary selects the && overload, which keeps this from calling itself.
Value Tool::to_json() const& {
  return Tool(*this).to_json();
}

// Moves the members out, so the tool must not be read afterwards.
Value Tool::to_json() && {
  Value out = Value::object();
  out["name"] = std::move(name);
  out["description"] = std::move(description);
  out["inputSchema"] = std::move(input_schema);
  return out;
}

Result<ErrorObject> read_error_object(Value value) {
  auto members = members_of(value, kErrorShape, {"code", "message", "data"});
  if (!members) return std::move(members).take_error();
  ErrorObject error;
  // Positions 0 and 1 can be dereferenced without a test because the shape requires two members
  // and members_of fails when either is absent.
  auto code = read_i64(*(*members)[0]);
  if (!code) return std::move(code).take_error();
  error.code = *code;
  auto message = read_text(*(*members)[1]);
  if (!message) return std::move(message).take_error();
  error.message = std::move(*message);
  error.data = optional_value((*members)[2]);
  return error;
}

Result<Response> read_response(Value value) {
  auto members = members_of(value, kResponseShape, {"jsonrpc", "id", "result", "error"});
  if (!members) return std::move(members).take_error();
  Response response;
  auto version = read_text(*(*members)[0]);
  if (!version) return std::move(version).take_error();
  response.jsonrpc = std::move(*version);
  auto id = read_u64(*(*members)[1]);
  if (!id) return std::move(id).take_error();
  response.id = *id;
  response.result = optional_value((*members)[2]);
  // A null error counts as no error, in line with optional_value; any other value must decode as
  // an error object or the whole response fails.
  if (Value* error = (*members)[3]; error != nullptr && !error->is_null()) {
    auto read = read_error_object(std::move(*error));
    if (!read) return std::move(read).take_error();
    response.error = std::move(*read);
  }
  return response;
}

Result<Tool> read_tool(Value value) {
  auto members = members_of(value, kToolShape, {"name", "description", "inputSchema"});
  if (!members) return std::move(members).take_error();
  Tool tool;
  auto name = read_text(*(*members)[0]);
  if (!name) return std::move(name).take_error();
  tool.name = std::move(*name);
  // The description may be absent, but if present it must be a string: null fails here, unlike the
  // null members of a response.
  if (Value* description = (*members)[1]) {
    auto text = read_text(*description);
    if (!text) return std::move(text).take_error();
    tool.description = std::move(*text);
  }
  // The schema is taken as it stands, whatever its JSON type.
  if (Value* schema = (*members)[2]) tool.input_schema = std::move(*schema);
  return tool;
}

std::string describe_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + json::write(value) + "`";
    case Value::value_t::string:
      return "string " + quote_text(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "unknown";
  }
}

// Quoting goes through the JSON string writer, so quotes and control characters in the text appear
// escaped in error messages.
std::string quote_text(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

Status check_message(const Value& message) {
  if (!message.is_object()) return fail("MCP message must use JSON-RPC 2.0");
  if (const std::string* version = json::string_member(message, "jsonrpc");
      version == nullptr || *version != "2.0") {
    return fail("MCP message must use JSON-RPC 2.0");
  }
  if (message.contains("method") && (message.contains("result") || message.contains("error"))) {
    return fail("MCP message cannot combine method with result or error");
  }
  return ok_status();
}

Result<Response> check_response(Value message, uint64_t expected_id) {
  if (auto checked = check_message(message); !checked) return std::move(checked).take_error();
  // The ID must be an unsigned integer equal to the one sent; the string "7" does not match 7.
  if (json::unsigned_member(message, "id") != expected_id) {
    return fail("MCP response ID does not match request");
  }
  // Equal answers mean both members are there or neither is, and both cases are refused. Presence
  // counts here, so a null member is still a member.
  if (message.contains("result") == message.contains("error")) {
    return fail("MCP response must contain exactly one of result or error");
  }
  auto response = read_response(std::move(message));
  if (!response) return response.error_in("decode MCP response");
  return response;
}

// An error wins over a result. A result held as raw text is parsed only at this point, so
// malformed JSON in it surfaces here as the parse error.
Result<Value> into_result(Response response) {
  if (response.error) {
    return fail("MCP JSON-RPC error " + std::to_string(response.error->code) + ": " +
                response.error->message);
  }
  if (response.result) return std::move(*response.result);
  if (response.result_text) return json::parse(*response.result_text);
  return fail("MCP response has neither result nor error");
}

}  // namespace qel::mcp
