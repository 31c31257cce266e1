// The host event writer against writing event_to_host_json's value: the
// same bytes for every kind of event, block and text, as a stream makes
// them one after another, including texts whose characters are cut between
// two deltas and blocks whose kept escape no longer fits.
#include "qel/sdk/provider/event_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/sdk/provider/event_json.hpp"

namespace qel::sdk::provider {
namespace {

using namespace ai;

// Writes each event both ways, in order, each way with its own state.
class BothWays {
 public:
  void expect_same(const AssistantMessageEvent& event, const std::string& what) {
    const abi::HostStr written = writer_.write(event);
    const std::string fast(written.ptr, written.len);
    std::free(const_cast<char*>(written.ptr));
    EXPECT_EQ(fast, json::write(event_to_host_json(event, state_))) << what;
  }

  void expect_same_message(AssistantMessage message, const std::string& what) {
    const abi::HostStr written = writer_.write_message(message);
    const std::string fast(written.ptr, written.len);
    std::free(const_cast<char*>(written.ptr));
    EXPECT_EQ(fast, json::write(assistant_message_to_json(message))) << what;
  }

 private:
  HostEventWriter writer_;
  EventJsonState state_;
};

TEST(HostEventWriter, WritesTheBytesOfTheEventsValue) {
  BothWays both;
  AssistantMessage head;
  head.provider = "p";
  head.model = "m";
  head.stopReason = StopReason::Pending;
  head.timestamp = 17;
  PartialBuilder message(head);
  const auto snap = [&] { return message.snapshot(); };
  both.expect_same(StartEvent{snap()}, "start");

  const std::size_t text = message.add(TextContent{"", "sig\"1"});
  both.expect_same(TextStartEvent{text, snap()}, "text_start");
  const std::vector<std::string> deltas = {"plain",
                                           "quote \" back \\ tab\t nl\n",
                                           std::string("\x01\x1f", 2),
                                           "\xC3\xA9\xE4\xB8",
                                           "\xAD after a cut character",
                                           "\xFF\xC0 ill-formed",
                                           "\xF0\x9F",
                                           "\x98\x80",
                                           "\xE2"};
  for (const std::string& delta : deltas) {
    message.append(text, delta);
    both.expect_same(TextDeltaEvent{text, delta, snap()}, "text_delta " + delta);
  }
  message.edit_head().responseId = "r-1";  // a new head: the next delta goes out whole
  message.append(text, "x");
  both.expect_same(TextDeltaEvent{text, "x", snap()}, "after a head change");

  // Thinking deltas go out whole, each with the block's text so far.
  const std::size_t thinking = message.add(ThinkingContent{"", std::nullopt, false});
  both.expect_same(ThinkingStartEvent{thinking, snap()}, "thinking_start");
  for (const std::string& delta : deltas) {
    message.append(thinking, delta);
    both.expect_same(ThinkingDeltaEvent{thinking, delta, snap()}, "thinking_delta " + delta);
  }
  message.append(thinking, std::string(5000, 't') + "\"\n");
  both.expect_same(ThinkingDeltaEvent{thinking, "t...", snap()}, "thinking_delta");
  message.reshape(thinking, ThinkingContent{"", "sig", true});
  message.append(thinking, "\xE4");
  both.expect_same(ThinkingDeltaEvent{thinking, "\xE4", snap()}, "a reshaped thinking block");

  const std::size_t image = message.add(ImageContent{"aGk=", "image/png"});
  const std::size_t call = message.add(ToolCall{"", "", json::Value::object(), {}, {}});
  both.expect_same(ToolcallStartEvent{call, snap()}, "toolcall_start");
  both.expect_same(ToolcallStartEvent{image, snap()}, "toolcall_start at an image");
  both.expect_same(ToolcallStartEvent{99, snap()}, "toolcall_start past the content");
  const ToolCall whole{"c\"1", "write", json::Value{{"path", "a"}, {"n", 1.5}}, "ts", "ns"};
  message.reshape(call, whole);
  both.expect_same(ToolcallDeltaEvent{call, R"({"path":"a","n":1.5})", snap()}, "toolcall_delta");
  both.expect_same(ToolcallEndEvent{call, whole, snap()}, "toolcall_end");
  // The end event and the final message take the call's text kept from its
  // block only for the same call written alike: == finds 2 equal to 2.0.
  ToolCall counted = whole;
  counted.arguments["n"] = 2;
  message.reshape(call, counted);
  ToolCall as_float = counted;
  as_float.arguments["n"] = 2.0;
  both.expect_same(ToolcallEndEvent{call, as_float, snap()}, "toolcall_end with 2.0 for 2");
  ToolCall renamed = counted;
  renamed.name = "read";
  both.expect_same(ToolcallEndEvent{call, renamed, snap()}, "toolcall_end of another call");
  both.expect_same(ToolcallEndEvent{call, counted, snap()}, "toolcall_end of the block's call");

  const std::string all_text(message.text(text));
  both.expect_same(TextEndEvent{text, all_text, snap()}, "text_end with the block's text");
  both.expect_same(TextEndEvent{text, "other", snap()}, "text_end with another text");
  both.expect_same(ThinkingEndEvent{thinking, std::string(message.text(thinking)), snap()},
                   "thinking_end");
  both.expect_same(TextDeltaEvent{0, "no partial", PartialMessage()}, "no partial");

  // The final message takes what the events kept, and only where its text
  // continues it.
  AssistantMessage final_message = message.message();
  both.expect_same_message(final_message, "final message");
  std::get<ThinkingContent>(final_message.content[thinking]).thinking += " and the end";
  std::get<TextContent>(final_message.content[text]).text = "replaced";
  final_message.stopReason = StopReason::Stop;
  std::get<ToolCall>(final_message.content[call]).arguments["n"] = 2.0;
  both.expect_same_message(final_message, "final message with other texts");

  // Another message's block at the same index: what was kept for the
  // first one must not be used for it.
  PartialBuilder other(head);
  const std::size_t shorter = other.add(TextContent{"plain but other", std::nullopt});
  both.expect_same(TextStartEvent{shorter, other.snapshot()}, "another message");
  other.append(shorter, " grown");
  both.expect_same(TextDeltaEvent{shorter, " grown", other.snapshot()}, "another message grown");
}

}  // namespace
}  // namespace qel::sdk::provider
