/*
 * Turns an assistant event into its JSON object and gives the names of event kinds and of done and
 * error reasons. assistant_event_to_json writes "type" from the event's kind, then visits the
 * event with Fields, which adds the keys of that event type to the same object. The names are
 * looked up by enum value without a range check, so each table must keep the order of its enum.
 */
#include "qel/ai/events.hpp"

#include <array>
#include <variant>

#include "write.hpp"

namespace qel::ai {
namespace {

// In EventKind order.
constexpr std::array<std::string_view, 12> kEventKindNames = {
    "start",          "text_start",     "text_delta",   "text_end",
    "thinking_start", "thinking_delta", "thinking_end", "toolcall_start",
    "toolcall_delta", "toolcall_end",   "done",         "error",
};
// Looked up by DoneReason, so the value 2 is written as "toolUse".
constexpr std::array<std::string_view, 4> kDoneReasonNames = {"stop", "length", "toolUse",
                                                              "deferred"};
constexpr std::array<std::string_view, 2> kErrorReasonNames = {"aborted", "error"};

json::Value partial_to_json(const PartialMessage& partial) {
  // Streaming clients always attach a snapshot; an event without one still
  // gets its key so the event keeps its fixed shape.
  if (!partial) return json::Value(nullptr);
  return partial_message_to_json(partial);
}

// Holds a reference to the object being built, so it must not outlive it. There is no catch-all
// overload: an event type that none of these accepts stops the build.
struct Fields {
  json::Value& out;

  void operator()(const StartEvent& e) const { put(out, "partial", partial_to_json(e.partial)); }
  // The kind is a template parameter, so one body serves every block start event; only the "type"
  // written beforehand tells them apart.
  template <EventKind K>
  void operator()(const BlockStartEvent<K>& e) const {
    put(out, "contentIndex", e.contentIndex);
    put(out, "partial", partial_to_json(e.partial));
  }
  template <EventKind K>
  void operator()(const BlockDeltaEvent<K>& e) const {
    put(out, "contentIndex", e.contentIndex);
    put(out, "delta", e.delta);
    put(out, "partial", partial_to_json(e.partial));
  }
  template <EventKind K>
  void operator()(const BlockEndEvent<K>& e) const {
    put(out, "contentIndex", e.contentIndex);
    put(out, "content", e.content);
    put(out, "partial", partial_to_json(e.partial));
  }
  // The end of a tool call carries the whole call instead of a "content" value, hence its own
  // overload.
  void operator()(const ToolcallEndEvent& e) const {
    put(out, "contentIndex", e.contentIndex);
    put(out, "toolCall", tool_call_to_json(e.toolCall));
    put(out, "partial", partial_to_json(e.partial));
  }
  // The closing events carry a whole message and no "partial" snapshot.
  void operator()(const DoneEvent& e) const {
    put(out, "reason", std::string(done_reason_name(e.reason)));
    put(out, "message", assistant_message_to_json(e.message));
  }
  // The key "error" holds the assistant message itself; "reason" says whether it was "aborted" or
  // "error".
  void operator()(const ErrorEvent& e) const {
    put(out, "reason", std::string(error_reason_name(e.reason)));
    put(out, "error", assistant_message_to_json(e.error));
  }
};

}  // namespace

std::string_view event_kind_name(EventKind kind) {
  return kEventKindNames[static_cast<std::size_t>(kind)];
}

std::string_view done_reason_name(DoneReason reason) {
  return kDoneReasonNames[static_cast<std::size_t>(reason)];
}

std::string_view error_reason_name(ErrorReason reason) {
  return kErrorReasonNames[static_cast<std::size_t>(reason)];
}

// A delta event at index 0 with the text "Hi" becomes "type", "contentIndex" 0, "delta" "Hi" and
// "partial", which is null when no snapshot is attached.
json::Value assistant_event_to_json(const AssistantMessageEvent& event) {
  json::Value out = object();
  put(out, "type", std::string(event_kind_name(event_kind(event))));
  std::visit(Fields{out}, event);
  return out;
}

}  // namespace qel::ai
