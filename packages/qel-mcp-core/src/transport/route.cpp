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
  for (size_t at = 0; at < bytes.size();) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const text::Utf8Step step = text::utf8_step(bytes, at);
    if (!step.well_formed) {
      return fail("invalid utf-8 sequence of " + std::to_string(step.length) +
                  " bytes from index " + std::to_string(at));
    }
    at += step.length;
  }
  return ok_status();
}

}  // namespace qel::mcp
