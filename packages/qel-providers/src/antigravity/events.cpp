#include "antigravity/events.hpp"

#include <memory>
#include <string_view>

#include "antigravity/json.hpp"
#include "qel/ai/from_value.hpp"

namespace qel::providers::antigravity {
namespace {

// Anything but a non-negative integer literal counts as 0.
uint64_t content_index(const json::Value& event) {
  const json::Value& value = member_or_null(event, "contentIndex");
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value.get<int64_t>());
  }
  return 0;
}

std::string text_member(const json::Value& event, std::string_view key) {
  const json::Value& value = member_or_null(event, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

Result<ai::StopReason> stop_reason(const json::Value& message) {
  const json::Value& value = member_or_null(message, "stopReason");
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  if (text == "stop") return ai::StopReason::Stop;
  if (text == "length") return ai::StopReason::Length;
  if (text == "toolUse") return ai::StopReason::ToolUse;
  if (text == "error") return ai::StopReason::Error;
  if (text == "aborted") return ai::StopReason::Aborted;
  return fail("unknown Antigravity stop reason " + text);
}

// The member moved out of the event, which is the caller's own copy.
json::Value take(json::Value& object, std::string_view key) {
  if (!object.is_object()) return json::Value();
  const auto found = object.find(key);
  return found == object.end() ? json::Value() : std::move(*found);
}

Result<ai::AssistantMessage> read_message(json::Value message) {
  auto reason = stop_reason(message);
  if (!reason) return std::move(reason).take_error();
  message["stopReason"] = "stop";
  auto record = ai::read_assistant_message_value(std::move(message));
  if (!record) return fail("invalid Antigravity message: " + record.error());
  record->stopReason = *reason;
  return std::move(*record);
}

Result<ai::PartialMessage> partial(json::Value& event) {
  auto message = read_message(take(event, "partial"));
  if (!message) return std::move(message).take_error();
  return ai::PartialMessage::of(std::move(*message));
}

template <class Event>
Result<ai::AssistantMessageEvent> block_start(json::Value& event) {
  const uint64_t index = content_index(event);
  auto message = partial(event);
  if (!message) return std::move(message).take_error();
  return ai::AssistantMessageEvent(Event{index, std::move(*message)});
}

template <class Event>
Result<ai::AssistantMessageEvent> block_text(json::Value& event, std::string_view key) {
  const uint64_t index = content_index(event);
  std::string text = text_member(event, key);
  auto message = partial(event);
  if (!message) return std::move(message).take_error();
  return ai::AssistantMessageEvent(Event{index, std::move(text), std::move(*message)});
}

}  // namespace

Result<ai::AssistantMessage> convert_stream_message(const json::Value& message) {
  return read_message(message);
}

Result<ai::AssistantMessageEvent> convert_stream_event(json::Value event) {
  const json::Value& type_value = member_or_null(event, "type");
  const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
  if (type == "start") {
    auto message = partial(event);
    if (!message) return std::move(message).take_error();
    return ai::AssistantMessageEvent(ai::StartEvent{std::move(*message)});
  }
  if (type == "text_start") return block_start<ai::TextStartEvent>(event);
  if (type == "thinking_start") return block_start<ai::ThinkingStartEvent>(event);
  if (type == "toolcall_start") return block_start<ai::ToolcallStartEvent>(event);
  if (type == "text_delta") return block_text<ai::TextDeltaEvent>(event, "delta");
  if (type == "thinking_delta") return block_text<ai::ThinkingDeltaEvent>(event, "delta");
  if (type == "text_end") return block_text<ai::TextEndEvent>(event, "content");
  if (type == "thinking_end") return block_text<ai::ThinkingEndEvent>(event, "content");
  if (type == "toolcall_end") {
    const uint64_t index = content_index(event);
    auto call = ai::read_tool_call_value(take(event, "toolCall"));
    if (!call) return fail("invalid Antigravity tool call: " + call.error());
    auto message = partial(event);
    if (!message) return std::move(message).take_error();
    return ai::AssistantMessageEvent(
        ai::ToolcallEndEvent{index, std::move(*call), std::move(*message)});
  }
  if (type == "done") {
    auto message = read_message(take(event, "message"));
    if (!message) return std::move(message).take_error();
    ai::DoneReason reason = ai::DoneReason::Stop;
    switch (message->stopReason) {
      case ai::StopReason::Length:
        reason = ai::DoneReason::Length;
        break;
      case ai::StopReason::ToolUse:
        reason = ai::DoneReason::ToolUse;
        break;
      case ai::StopReason::Error:
        return fail("unexpected Antigravity done reason Error");
      case ai::StopReason::Aborted:
        return fail("unexpected Antigravity done reason Aborted");
      default:
        break;
    }
    return ai::AssistantMessageEvent(ai::DoneEvent{reason, std::move(*message)});
  }
  if (type == "error") {
    auto message = read_message(take(event, "error"));
    if (!message) return std::move(message).take_error();
    const ai::ErrorReason reason = message->stopReason == ai::StopReason::Aborted
                                       ? ai::ErrorReason::Aborted
                                       : ai::ErrorReason::Error;
    return ai::AssistantMessageEvent(ai::ErrorEvent{reason, std::move(*message)});
  }
  return fail("unknown Antigravity stream event " + type);
}

Status emit_event(json::Value event, ai::EventSender& events) {
  auto converted = convert_stream_event(std::move(event));
  if (!converted) return std::move(converted).take_error();
  if (!events.push(std::move(*converted))) return fail(std::string(kStreamClosed));
  return ok_status();
}

}  // namespace qel::providers::antigravity
