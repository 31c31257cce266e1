#pragma once
// The events a model's answer is reported by while it streams, and the
// writers that turn the answer into the JSON the host receives.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "qel/ai/content.hpp"
#include "qel/ai/message.hpp"
#include "qel/ai/partial_message.hpp"
#include "qel/json/value.hpp"

namespace qel::ai {

enum class EventKind {
  Start,
  TextStart,
  TextDelta,
  TextEnd,
  ThinkingStart,
  ThinkingDelta,
  ThinkingEnd,
  ToolcallStart,
  ToolcallDelta,
  ToolcallEnd,
  Done,
  Error,
};

enum class DoneReason { Stop, Length, ToolUse, Deferred };
enum class ErrorReason { Aborted, Error };

struct StartEvent {
  PartialMessage partial;
};

// The three block kinds share their event shapes; the kind parameter keeps
// the event types apart.
template <EventKind K>
struct BlockStartEvent {
  uint64_t contentIndex = 0;
  PartialMessage partial;
};

template <EventKind K>
struct BlockDeltaEvent {
  uint64_t contentIndex = 0;
  std::string delta;
  PartialMessage partial;
};

template <EventKind K>
struct BlockEndEvent {
  uint64_t contentIndex = 0;
  std::string content;
  PartialMessage partial;
};

struct ToolcallEndEvent {
  uint64_t contentIndex = 0;
  ToolCall toolCall;
  PartialMessage partial;
};

struct DoneEvent {
  DoneReason reason = DoneReason::Stop;
  AssistantMessage message;
};

struct ErrorEvent {
  ErrorReason reason = ErrorReason::Error;
  AssistantMessage error;
};

using TextStartEvent = BlockStartEvent<EventKind::TextStart>;
using TextDeltaEvent = BlockDeltaEvent<EventKind::TextDelta>;
using TextEndEvent = BlockEndEvent<EventKind::TextEnd>;
using ThinkingStartEvent = BlockStartEvent<EventKind::ThinkingStart>;
using ThinkingDeltaEvent = BlockDeltaEvent<EventKind::ThinkingDelta>;
using ThinkingEndEvent = BlockEndEvent<EventKind::ThinkingEnd>;
using ToolcallStartEvent = BlockStartEvent<EventKind::ToolcallStart>;
using ToolcallDeltaEvent = BlockDeltaEvent<EventKind::ToolcallDelta>;

// The alternatives stand in EventKind order, so index() is the kind.
using AssistantMessageEvent =
    std::variant<StartEvent, TextStartEvent, TextDeltaEvent, TextEndEvent, ThinkingStartEvent,
                 ThinkingDeltaEvent, ThinkingEndEvent, ToolcallStartEvent, ToolcallDeltaEvent,
                 ToolcallEndEvent, DoneEvent, ErrorEvent>;

inline EventKind event_kind(const AssistantMessageEvent& event) {
  return static_cast<EventKind>(event.index());
}

// "start", "text_delta", ...; "done" and "error" for the terminal kinds.
[[nodiscard]] std::string_view event_kind_name(EventKind kind);
// "stop", "length", "toolUse", "deferred".
[[nodiscard]] std::string_view done_reason_name(DoneReason reason);
// "aborted", "error".
[[nodiscard]] std::string_view error_reason_name(ErrorReason reason);

// "type" first, then the kind's own keys. The host only ever receives the
// ten non-terminal kinds this way: a done or error event's message becomes
// the final message instead.
[[nodiscard]] json::Value assistant_event_to_json(const AssistantMessageEvent& event);

}  // namespace qel::ai
