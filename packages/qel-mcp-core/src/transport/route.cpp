// What every transport does with incoming messages: the answer to a
// server's request, and the UTF-8 check of what arrives.
#include "qel/json/member.hpp"
#include "qel/mcp/transport.hpp"
#include "qel/text/utf8.hpp"

namespace qel::mcp {

std::optional<Value> route_incoming(const Value& message) {
  const Value* id = json::find_member(message, "id");
  if (id == nullptr) return std::nullopt;
  Value reply = Value::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = *id;
  if (const std::string* method = json::string_member(message, "method");
      method != nullptr && *method == "ping") {
    reply["result"] = Value::object();
  } else {
    Value error = Value::object();
    error["code"] = -32601;
    error["message"] = "Client method not supported";
    reply["error"] = std::move(error);
  }
  return reply;
}

Status check_utf8(std::string_view bytes) {
  if (const auto bad = text::first_ill_formed(bytes)) {
    return fail("invalid utf-8 sequence of " + std::to_string(bad->length) + " bytes from index " +
                std::to_string(bad->offset));
  }
  return ok_status();
}

}  // namespace qel::mcp
