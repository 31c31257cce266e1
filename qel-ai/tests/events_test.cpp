// The written form of the assistant message events and of the message they
// carry.
#include "qel/ai/events.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "value_test_support.hpp"

namespace qel::ai {
namespace {

// Builds assistant message events around one small message and compares their JSON with
// hand-written text, key order included. The message made here and the constant that spells out
// its written form have to agree field by field, because that text ends the expected output of all
// ten non-terminal events. The remaining tests check the mapping from event to kind and name, and
// which optional keys the message itself writes. Nothing is read back; the path runs from record
// to text alone.
PartialMessage snapshot() {
  AssistantMessage message;
  message.content.push_back(TextContent{"hi", std::nullopt});
  message.api = Api::from_text("custom-api");
  message.provider = "p";
  message.model = "m";
  message.stopReason = StopReason::ToolUse;
  message.timestamp = -3;
  return PartialMessage::of(std::move(message));
}

// Fields the snapshot leaves unset show their defaults: token counts are integers (0), cost
// amounts floats (0.0), and unset optionals have no key. Changing the snapshot means changing this
// text too.
constexpr const char* kPartial =
    R"({"role":"assistant","content":[{"type":"text","text":"hi"}],"api":"custom-api","provider":"p","model":"m","usage":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"totalTokens":0,"cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0}},"stopReason":"tooluse","timestamp":-3})";

TEST(AssistantEventWrite, TenNonTerminalKindsHaveExactlyTheirKeys) {
  const auto partial = snapshot();
  // The keys b and a are out of alphabetical order to show that arguments keep theirs. The absent
  // signature must leave no key, while the namespace must appear.
  ToolCall call{"c1", "read", testing::value_of(R"({"b":1,"a":2})"), std::nullopt, "ns"};
  const std::string p = kPartial;
  // The partial message is the last key in each row. The newline in "h\n" is a real one in the
  // event and an escape in the raw expected text. An empty delta is still written, and a tool call
  // delta is carried as a string, so an unfinished piece of JSON such as {"b" is acceptable.
  const std::pair<AssistantMessageEvent, std::string> rows[] = {
      {StartEvent{partial}, R"({"type":"start","partial":)" + p + "}"},
      {TextStartEvent{0, partial}, R"({"type":"text_start","contentIndex":0,"partial":)" + p + "}"},
      {TextDeltaEvent{0, "h\n", partial},
       R"({"type":"text_delta","contentIndex":0,"delta":"h\n","partial":)" + p + "}"},
      {TextEndEvent{0, "hi", partial},
       R"({"type":"text_end","contentIndex":0,"content":"hi","partial":)" + p + "}"},
      {ThinkingStartEvent{1, partial},
       R"({"type":"thinking_start","contentIndex":1,"partial":)" + p + "}"},
      {ThinkingDeltaEvent{1, "", partial},
       R"({"type":"thinking_delta","contentIndex":1,"delta":"","partial":)" + p + "}"},
      {ThinkingEndEvent{1, "t", partial},
       R"({"type":"thinking_end","contentIndex":1,"content":"t","partial":)" + p + "}"},
      {ToolcallStartEvent{2, partial},
       R"({"type":"toolcall_start","contentIndex":2,"partial":)" + p + "}"},
      {ToolcallDeltaEvent{2, "{\"b\"", partial},
       R"({"type":"toolcall_delta","contentIndex":2,"delta":"{\"b\"","partial":)" + p + "}"},
      // The index is not checked against the partial message's blocks.
      {ToolcallEndEvent{99, call, partial},
       R"({"type":"toolcall_end","contentIndex":99,"toolCall":{"type":"toolCall","id":"c1","name":"read","arguments":{"b":1,"a":2},"namespace":"ns"},"partial":)" +
           p + "}"},
  };
  for (const auto& [event, expected] : rows) {
    // The kind's name is added to a failure because the rows share most of their text and would be
    // hard to tell apart.
    EXPECT_EQ(json::write(assistant_event_to_json(event)), expected)
        << event_kind_name(event_kind(event));
  }
}

TEST(AssistantEventWrite, KindIndexFollowsTheVariantOrder) {
  // Default-built events are enough, since the kind depends on which alternative is held and not
  // on its contents.
  EXPECT_EQ(event_kind(AssistantMessageEvent(ToolcallEndEvent{})), EventKind::ToolcallEnd);
  EXPECT_EQ(event_kind(AssistantMessageEvent(DoneEvent{})), EventKind::Done);
  EXPECT_EQ(event_kind_name(EventKind::Error), "error");
  // Spelled toolUse here, while the message's stopReason is written as tooluse. The two names are
  // separate and must not be swapped.
  EXPECT_EQ(done_reason_name(DoneReason::ToolUse), "toolUse");
  EXPECT_EQ(error_reason_name(ErrorReason::Aborted), "aborted");
}

TEST(AssistantMessageWrite, OptionalKeysOnlyWhenPresent) {
  AssistantMessage message = snapshot().message();
  message.content.clear();
  // Presence decides, not truth: false is still written, and resetting the field below is what
  // removes the key.
  message.endTurn = false;
  message.errorMessage = "boom";
  // The two empty optionals inside the handle leave no key, so five of its seven fields are
  // written.
  message.deferred = DeferredHandle{"p", "m", "a", "i", std::nullopt, 5, std::nullopt};
  const std::string text = json::write(assistant_message_to_json(message));
  // Fixes where the optional keys go: deferred, errorMessage and endTurn stand between stopReason
  // and timestamp, in that order. The cleared content is written as an empty list, not left out.
  EXPECT_EQ(
      text,
      R"({"role":"assistant","content":[],"api":"custom-api","provider":"p","model":"m","usage":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"totalTokens":0,"cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0}},"stopReason":"tooluse","deferred":{"provider":"p","modelId":"m","api":"a","id":"i","pollAfterMs":5},"errorMessage":"boom","endTurn":false,"timestamp":-3})");
  message.endTurn.reset();
  message.errorMessage.reset();
  message.deferred.reset();
  // The eight that remain are role, content, api, provider, model, usage, stopReason and
  // timestamp; the three optionals had brought the count to eleven.
  EXPECT_EQ(assistant_message_to_json(message).size(), 8u);
}

}  // namespace
}  // namespace qel::ai
