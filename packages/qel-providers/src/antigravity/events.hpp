#pragma once
// The one place where the events of an Antigravity stream enter the
// request's event stream, and the reading of a message object in this
// code's own form as a record.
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

// Pushes the event. Fails with kStreamClosed when the receiver has gone.
Status emit_event(ai::AssistantMessageEvent event, ai::EventSender& events);

}  // namespace qel::providers::antigravity
