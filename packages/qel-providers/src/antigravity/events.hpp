#pragma once
// Stream event objects: the JSON form in which the stream code describes
// each step of an answer, their conversion into the AI library's typed
// events, and the one place where they enter the request's event stream.
#include <string>

#include "qel/ai/event_stream.hpp"
#include "qel/ai/events.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::providers::antigravity {

inline constexpr std::string_view kStreamClosed = "assistant message stream was closed";

// A message object ("stopReason" in this code's own words: "stop",
// "length", "toolUse", "error", "aborted") as a record.
Result<ai::AssistantMessage> convert_stream_message(const json::Value& message);

// One event object (consumed) as a typed event, or the text saying why it
// is refused.
Result<ai::AssistantMessageEvent> convert_stream_event(json::Value event);

// Converts and pushes. Fails with the conversion's text (nothing pushed) or
// with kStreamClosed when the receiver has gone.
Status emit_event(json::Value event, ai::EventSender& events);

}  // namespace qel::providers::antigravity
