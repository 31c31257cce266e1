// Tool results from MCP answers: a tools/call result's content, images
// checked, everything else as JSON text, with the raw result in details.
#include "adapter.hpp"
#include "qel/json/member.hpp"
#include "qel/json/writer.hpp"
#include "qel/mcp/handshake.hpp"

namespace qel::mcp::adapter {
namespace {

json::Value made_text(const json::Value& value) {
  json::Value item = json::Value::object();
  item["type"] = "text";
  item["text"] = json::write(value);
  return item;
}

}  // namespace

std::string tool_result_text(std::string_view text) {
  std::string out(kTextResultHead);
  // Escapes as it appends: a"b goes in as a\"b, which keeps the surrounding literal head and tail
  // valid JSON.
  json::write_string_contents(text, out);
  out += kTextResultTail;
  return out;
}

Result<json::Value> mcp_call_result(const json::Value& result) {
  // A result that check_tool_error rejects becomes the tool's failure, so no content is built from
  // it.
  if (auto checked = check_tool_error(result); !checked) return std::move(checked).take_error();
  json::Value items = json::Value::array();
  if (result.is_object()) {
    if (const json::Value* content = json::array_member(result, "content")) {
      for (const json::Value& element : *content) {
        const std::string* type = json::string_member(element, "type");
        const bool typed = type != nullptr;
        if (typed && *type == "image") {
          // One image lacking either string fails the whole call, even if earlier items were fine.
          if (!json::string_member(element, "data") || !json::string_member(element, "mimeType")) {
            return fail("MCP image must contain data and mimeType");
          }
          items.push_back(element);
        } else if (typed && *type == "text") {
          items.push_back(element);
        } else {
          // Untyped and other elements are kept as JSON text. With content of one text and one
          // audio element plus structuredContent {"a":1}, three items result: the text unchanged,
          // the audio element written out, and {"a":1} written out.
          items.push_back(made_text(element));
        }
      }
    }
    if (const json::Value* structured = json::find_member(result, "structuredContent")) {
      items.push_back(made_text(*structured));
    }
  }
  // A non-object result, or one with no content and no structuredContent, is written out whole, so
  // the content list has at least one item.
  if (items.empty()) items.push_back(made_text(result));
  json::Value out = json::Value::object();
  out["content"] = std::move(items);
  json::Value details = json::Value::object();
  details["mcpResult"] = result;
  out["details"] = std::move(details);
  return out;
}

}  // namespace qel::mcp::adapter
