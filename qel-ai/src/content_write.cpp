// The written form of the content blocks, tagged on "type".
#include <variant>

#include "qel/ai/content.hpp"
#include "write.hpp"

namespace qel::ai {
namespace {

// The tag literals in these overloads have to equal the entries of kContentKindNames, or the
// reader would refuse what is written here.
json::Value write_block(const TextContent& block) {
  json::Value out = object();
  put(out, "type", "text");
  put(out, "text", block.text);
  put_optional(out, "textSignature", block.textSignature, write_text);
  return out;
}

// A false `redacted` leaves the key out, which the reader accepts because the field is Defaulted
// there.
json::Value write_block(const ThinkingContent& block) {
  json::Value out = object();
  put(out, "type", "thinking");
  put(out, "thinking", block.thinking);
  put_optional(out, "thinkingSignature", block.thinkingSignature, write_text);
  if (block.redacted) put(out, "redacted", true);
  return out;
}

json::Value write_block(const ImageContent& block) {
  json::Value out = object();
  put(out, "type", "image");
  put(out, "data", block.data);
  put(out, "mimeType", block.mimeType);
  return out;
}

// Gives tool calls the same overload name as the other blocks, so that the visit in
// content_to_json finds them.
json::Value write_block(const ToolCall& call) {
  return tool_call_to_json(call);
}

}  // namespace

json::Value tool_call_to_json(const ToolCall& call) {
  json::Value out = object();
  put(out, "type", "toolCall");
  put(out, "id", call.id);
  put(out, "name", call.name);
  put(out, "arguments", call.arguments);
  put_optional(out, "thoughtSignature", call.thoughtSignature, write_text);
  put_optional(out, "namespace", call.namespace_, write_text);
  return out;
}

// The generic lambda picks the overload for the alternative held, so a Content alternative without
// a write_block overload stops the build.
json::Value content_to_json(const Content& block) {
  return std::visit([](const auto& member) { return write_block(member); }, block);
}

}  // namespace qel::ai
