#pragma once
// Answers streamed through the plug-in's real entry from either stream (the
// OpenAI-compatible one or Antigravity), and what the host must see of
// them whatever the event budget does: at most 16 bytes of events for each
// byte of the body and 64 MiB, each delta a prefix of its block, and, for
// an answer that ends well, every block started and ended once with its
// deltas joined equal to its content.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "provider_fixture.hpp"

namespace qel::providers::testing {

inline constexpr std::size_t kOneMiB = std::size_t{1} << 20;
inline constexpr std::size_t kEventAllowance = 64 * kOneMiB;
inline constexpr const char* kBudgetText =
    "provider response needs more event bytes than 16 for each byte received and 64 MiB";
inline constexpr const char* kGeneratePath = "/v1internal:streamGenerateContent";

enum class Kind { Compatible, Antigravity };

inline std::string compatible_chunk(const char* key, const std::string& text) {
  return sse_event(json::write(Value{{"choices", Value::array({{{"delta", {{key, text}}}}})}}));
}

inline std::string candidate_chunk(const Value& parts, std::string_view finish = "") {
  Value candidate = {{"content", {{"role", "model"}, {"parts", parts}}}};
  if (!finish.empty()) candidate["finishReason"] = std::string(finish);
  return sse_event(
      json::write(Value{{"response", {{"candidates", Value::array({std::move(candidate)})}}}}));
}

inline std::string text_of(Kind kind, const std::string& text) {
  return kind == Kind::Compatible ? compatible_chunk("content", text)
                                  : candidate_chunk(Value::array({{{"text", text}}}));
}

inline std::string thinking_of(Kind kind, const std::string& text) {
  return kind == Kind::Compatible
             ? compatible_chunk("reasoning_content", text)
             : candidate_chunk(Value::array({{{"thought", true}, {"text", text}}}));
}

inline std::string end_of(Kind kind, std::string_view compatible_reason = "stop") {
  return kind == Kind::Compatible ? finish_chunk(compatible_reason) + sse_event("[DONE]")
                                  : candidate_chunk(Value::array(), "STOP");
}

// A body in pieces, each after a pause, and its size.
struct Body {
  std::vector<std::string> pieces;
  int pause_ms = 0;
  std::size_t bytes() const {
    std::size_t total = 0;
    for (const std::string& piece : pieces) total += piece.size();
    return total;
  }
};

inline std::size_t event_bytes(const StreamOutcome& outcome) {
  std::size_t bytes = 0;
  for (const std::string& event : outcome.events) bytes += event.size();
  return bytes;
}

// What the host read of each block from its deltas, checked at every delta
// against the block in that event's partial and in the final message; when
// the answer ended well, each block of the final message must have started
// and ended once, and its deltas joined must give its content (a tool
// call's as the text its arguments read from).
inline void expect_events_of_blocks(const std::vector<std::string>& events, const Value& message) {
  std::map<std::size_t, std::string> joined;
  std::map<std::size_t, std::size_t> readings;  // elements of each array reading
  std::map<std::size_t, int> starts;
  std::map<std::size_t, int> ends;
  for (const std::string& text : events) {
    const Value event = *json::parse(text);
    const std::string type = event["type"].get<std::string>();
    if (type.ends_with("_start") && type != "start")
      ++starts[event["contentIndex"].get<std::size_t>()];
    if (type.ends_with("_end")) ++ends[event["contentIndex"].get<std::size_t>()];
    if (!type.ends_with("_delta")) continue;
    const auto index = event["contentIndex"].get<std::size_t>();
    const Value& block = message["content"][index];
    std::string& seen = joined[index];
    seen += event["delta"].get<std::string>();
    if (type == "toolcall_delta") {
      // Array arguments only grow as their text does.
      const Value& reading = event["partial"]["content"][index]["arguments"];
      if (!reading.is_array()) continue;
      EXPECT_GE(reading.size(), readings[index]);
      EXPECT_LE(reading.size(), block["arguments"].size());
      readings[index] = reading.size();
      continue;
    }
    const char* key = type == "text_delta" ? "text" : "thinking";
    ASSERT_TRUE(block[key].get_ref<const std::string&>().starts_with(seen)) << type;
    if (event.contains("partial")) {
      const std::string& shown =
          event["partial"]["content"][index][key].get_ref<const std::string&>();
      EXPECT_TRUE(shown.starts_with(seen)) << type;
    }
  }
  if (message["stopReason"] == "error") return;
  for (std::size_t index = 0; index < message["content"].size(); ++index) {
    EXPECT_EQ(starts[index], 1) << "starts of block " << index;
    EXPECT_EQ(ends[index], 1) << "ends of block " << index;
  }
  for (const auto& [index, seen] : joined) {
    SCOPED_TRACE("block " + std::to_string(index));
    const Value& block = message["content"][index];
    if (block["type"] == "toolCall") {
      const auto read = json::parse(seen);
      EXPECT_TRUE(read.ok() && *read == block["arguments"]) << seen.size() << " bytes joined";
    } else {
      const char* key = block["type"] == "text" ? "text" : "thinking";
      // Compared, not printed: the texts are long.
      EXPECT_TRUE(seen == block[key].get_ref<const std::string&>())
          << seen.size() << " of " << block[key].get_ref<const std::string&>().size() << " bytes";
    }
  }
}

class EventBudgetTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    ASSERT_EQ(load(), 0u);
  }

  StreamOutcome run(Kind kind, const Body& body) {
    const Value answer = sse_answer(body.pieces, body.pause_ms);
    if (kind == Kind::Compatible) {
      script({answer});
      return stream("proxy", request("proxy"));
    }
    server_->script(kGeneratePath, Value::array({answer}));
    Value model = catalog_model(*providers_, "antigravity");
    model["baseUrl"] = server_->url("/");
    return stream("antigravity", {{"model", std::move(model)},
                                  {"context", user_context("hello")},
                                  {"options", {{"apiKey", "tok|proj-0000000042"}}}});
  }

  // Streams `body`, checks the bound and the deltas, and gives the final
  // message.
  Value streamed(Kind kind, const Body& body) {
    const StreamOutcome outcome = run(kind, body);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_LE(event_bytes(outcome), 16 * body.bytes() + kEventAllowance);
    const Value message = final_of(outcome);
    expect_events_of_blocks(outcome.events, message);
    return message;
  }
};

}  // namespace qel::providers::testing
