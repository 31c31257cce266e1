// The written form of the three message records, "role" first, and of a
// conversation message.
#include <variant>

#include "qel/ai/message.hpp"
#include "write.hpp"

namespace qel::ai {
namespace {

json::Value blocks_to_json(const std::vector<Content>& blocks) {
  json::Value out = json::Value::array();
  // Filling the underlying array directly lets the room be reserved once.
  auto& items = out.get_ref<json::Value::array_t&>();
  items.reserve(blocks.size());
  for (const Content& block : blocks) items.push_back(content_to_json(block));
  return out;
}

json::Value user_content_to_json(const UserContent& content) {
  // The two forms stay distinct in JSON, a string or an array, which is what `read_user_content`
  // chooses by.
  if (const auto* text = std::get_if<std::string>(&content)) return json::Value(*text);
  return blocks_to_json(std::get<std::vector<Content>>(content));
}

}  // namespace

// The keys and their order match `kUserFields`, so a key renamed here must be renamed there too.
json::Value user_message_to_json(const UserMessage& message) {
  json::Value out = object();
  put(out, "role", "user");
  put(out, "content", user_content_to_json(message.content));
  put(out, "timestamp", message.timestamp);
  return out;
}

json::Value assistant_message_to_json(const AssistantMessage& message) {
  json::Value out = object();
  put(out, "role", "assistant");
  // Written even when there are no blocks: `partial_message_to_json` passes a head without blocks
  // and then appends to this array.
  put(out, "content", blocks_to_json(message.content));
  put(out, "api", api_to_json(message.api));
  put(out, "provider", message.provider);
  put(out, "model", message.model);
  // The keys written through `put_optional` are the ones the reader's table marks Optional.
  put_optional(out, "responseModel", message.responseModel, write_text);
  put_optional(out, "responseId", message.responseId, write_text);
  put(out, "usage", usage_to_json(message.usage));
  put(out, "stopReason", stop_reason_to_json(message.stopReason));
  put_optional(out, "deferred", message.deferred, deferred_handle_to_json);
  put_optional(out, "errorMessage", message.errorMessage, write_text);
  put_optional(out, "rawStopReason", message.rawStopReason, write_text);
  put_optional(out, "endTurn", message.endTurn, [](bool flag) { return json::Value(flag); });
  put(out, "timestamp", message.timestamp);
  return out;
}

json::Value tool_result_message_to_json(const ToolResultMessage& message) {
  json::Value out = object();
  put(out, "role", "toolResult");
  put(out, "toolCallId", message.toolCallId);
  put(out, "toolName", message.toolName);
  put(out, "content", blocks_to_json(message.content));
  // Already JSON, so it goes in as it is; when unset, the key is left out.
  if (message.details) put(out, "details", *message.details);
  put_optional(out, "usage", message.usage, usage_to_json);
  // An empty list leaves no key, and the reader's Defaulted field accepts that.
  if (!message.addedToolNames.empty()) put(out, "addedToolNames", message.addedToolNames);
  put(out, "isError", message.isError);
  put(out, "timestamp", message.timestamp);
  return out;
}

// Each record writes its own "role" first, so the message form and the
// record share that one key.
json::Value message_to_json(const Message& message) {
  // One overload for each alternative of Message, so a new alternative without a matching overload
  // stops the build instead of going unwritten. The Box is opened here, which lets the record
  // writers take plain references.
  struct Writer {
    json::Value operator()(const UserMessage& m) const { return user_message_to_json(m); }
    json::Value operator()(const Box<AssistantMessage>& m) const {
      return assistant_message_to_json(*m);
    }
    json::Value operator()(const Box<ToolResultMessage>& m) const {
      return tool_result_message_to_json(*m);
    }
  };
  return std::visit(Writer{}, message);
}

}  // namespace qel::ai
