/*
 * Turns a message object into a typed assistant message record, and pushes events into the
 * request's stream. Both paths report failure through their result: an unknown stop reason or a
 * message the reader rejects in the first, a refused push in the second.
 */
#include "antigravity/events.hpp"

#include <string_view>

#include "qel/ai/from_value.hpp"
#include "qel/json/member.hpp"

namespace qel::providers::antigravity {
namespace {

Result<ai::StopReason> stop_reason(const json::Value& message) {
  // A missing "stopReason" reads as the empty text, matches no word below and fails like an
  // unknown one.
  const std::string text = json::string_member_or(message, "stopReason", "");
  if (text == "stop") return ai::StopReason::Stop;
  if (text == "length") return ai::StopReason::Length;
  if (text == "toolUse") return ai::StopReason::ToolUse;
  if (text == "error") return ai::StopReason::Error;
  if (text == "aborted") return ai::StopReason::Aborted;
  return fail("unknown Antigravity stop reason " + text);
}

}  // namespace

Result<ai::AssistantMessage> convert_stream_message(const json::Value& message) {
  auto reason = stop_reason(message);
  if (!reason) return std::move(reason).take_error();
  json::Value copy = message;
  // The reader is given "stop" whatever the message says, and the reason worked out above is put
  // back on the record afterwards. Only the copy is altered, so the caller's message keeps its own
  // word.
  copy["stopReason"] = "stop";
  auto record = ai::read_assistant_message_value(std::move(copy));
  if (!record) return fail("invalid Antigravity message: " + record.error());
  record->stopReason = *reason;
  return std::move(*record);
}

Status emit_event(ai::AssistantMessageEvent event, ai::EventSender& events) {
  if (!events.push(std::move(event))) return fail(std::string(kStreamClosed));
  return ok_status();
}

}  // namespace qel::providers::antigravity
