// Answers shaped to make the host pay most for their events, through the
// plug-in's real entry, from the OpenAI-compatible provider and the
// Antigravity stream: a long text then thinking and text in turn, larger
// pieces in turn, a steady pace, many tool calls open at once and one long
// function call. The host never receives more than 16 bytes of events for
// each byte of the body and 1 MiB; each delta's reading is a prefix of the
// block it belongs to; the final message is that of the same answer sent
// whole, or, where the blocks alone pass the budget, ends with its text and
// keeps what came.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "long_answer.hpp"
#include "provider_fixture.hpp"

namespace qel::providers::testing {
namespace {

constexpr std::size_t kOneMiB = std::size_t{1} << 20;
constexpr const char* kBudgetText =
    "provider response needs more event bytes than 16 for each byte received and 1 MiB";
constexpr const char* kGeneratePath = "/v1internal:streamGenerateContent";

enum class Kind { Compatible, Antigravity };

std::string compatible_chunk(const char* key, const std::string& text) {
  return sse_event(json::write(Value{{"choices", Value::array({{{"delta", {{key, text}}}}})}}));
}

std::string candidate_chunk(const Value& parts, std::string_view finish = "") {
  Value candidate = {{"content", {{"role", "model"}, {"parts", parts}}}};
  if (!finish.empty()) candidate["finishReason"] = std::string(finish);
  return sse_event(
      json::write(Value{{"response", {{"candidates", Value::array({std::move(candidate)})}}}}));
}

std::string text_of(Kind kind, const std::string& text) {
  return kind == Kind::Compatible ? compatible_chunk("content", text)
                                  : candidate_chunk(Value::array({{{"text", text}}}));
}

std::string thinking_of(Kind kind, const std::string& text) {
  return kind == Kind::Compatible
             ? compatible_chunk("reasoning_content", text)
             : candidate_chunk(Value::array({{{"thought", true}, {"text", text}}}));
}

std::string end_of(Kind kind) {
  return kind == Kind::Compatible ? finish_chunk("stop") + sse_event("[DONE]")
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

// What the host read of each block from its deltas, checked at every delta
// against the block in that event's partial and in the final message.
void expect_prefix_deltas(const std::vector<std::string>& events, const Value& message) {
  std::map<std::size_t, std::string> joined;
  std::map<std::size_t, std::size_t> readings;  // elements of each call's reading
  for (const std::string& text : events) {
    const Value event = *json::parse(text);
    const std::string type = event["type"].get<std::string>();
    if (!type.ends_with("_delta")) continue;
    const auto index = event["contentIndex"].get<std::size_t>();
    const Value& block = message["content"][index];
    std::string& seen = joined[index];
    seen += event["delta"].get<std::string>();
    if (type == "toolcall_delta") {
      // The calls' arguments here are arrays that only grow.
      const Value& reading = event["partial"]["content"][index]["arguments"];
      ASSERT_TRUE(reading.is_array()) << reading;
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
}

std::size_t event_bytes(const StreamOutcome& outcome) {
  std::size_t bytes = 0;
  for (const std::string& event : outcome.events) bytes += event.size();
  return bytes;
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
    EXPECT_LE(event_bytes(outcome), 16 * body.bytes() + kOneMiB);
    const Value message = final_of(outcome);
    expect_prefix_deltas(outcome.events, message);
    return message;
  }
};

// The compatible stream keeps one text and one thinking block however
// often the kinds alternate: the answer ends whole, as if each block had
// come in one piece.
TEST_F(EventBudgetTest, KindsInTurnEndAsTheAnswerSentWhole) {
  struct Case {
    const char* name;
    std::string long_text;  // first, in 64 KiB pieces
    std::string thinking;   // then this and `text` in turn, `turns` times
    std::string text;
    std::size_t turns;
    int pause_ms;
  };
  const Case cases[] = {
      {"long text then bytes in turn", std::string(2 * kOneMiB, 'x'), "t", "y", 400, 0},
      {"kibibytes in turn", "", std::string(1024, 't'), std::string(1024, 'y'), 300, 0},
      {"steady pace", "", std::string(64, 't'), std::string(8, 'y'), 30, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    Body body;
    body.pause_ms = c.pause_ms;
    for (const std::string& piece : pieces_of(c.long_text, 64 * 1024)) {
      body.pieces.push_back(text_of(Kind::Compatible, piece));
    }
    std::string text = c.long_text;
    std::string thinking;
    for (std::size_t i = 0; i < c.turns; ++i) {
      body.pieces.push_back(thinking_of(Kind::Compatible, c.thinking) +
                            text_of(Kind::Compatible, c.text));
      text += c.text;
      thinking += c.thinking;
    }
    body.pieces.push_back(end_of(Kind::Compatible));
    const Value message = streamed(Kind::Compatible, body);
    EXPECT_EQ(message["stopReason"], "stop");

    server_->reset();
    // The blocks in the order they opened: the long text first, if any.
    Body whole;
    const std::string text_chunk = text_of(Kind::Compatible, text);
    const std::string thinking_chunk = thinking_of(Kind::Compatible, thinking);
    whole.pieces = {
        (c.long_text.empty() ? thinking_chunk + text_chunk : text_chunk + thinking_chunk) +
        end_of(Kind::Compatible)};
    const Value sent_whole = streamed(Kind::Compatible, whole);
    // Compared, not printed: the texts are long.
    EXPECT_TRUE(without_timestamp(message) == without_timestamp(sent_whole));
  }
}

// Thinking and text in turn open a new block each time on Antigravity: a
// short answer ends whole, a long one ends with the budget's text once its
// blocks alone would pass it, keeping what came before.
TEST_F(EventBudgetTest, AntigravityBlocksInTurnStayWithinTheBudget) {
  struct Case {
    const char* name;
    std::size_t long_text;
    std::size_t turns;
    bool ends_whole;
  };
  const Case cases[] = {
      {"a few turns", 0, 8, true},
      {"long text then bytes in turn", 2 * kOneMiB, 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    Body body;
    for (const std::string& piece : pieces_of(std::string(c.long_text, 'x'), 64 * 1024)) {
      body.pieces.push_back(text_of(Kind::Antigravity, piece));
    }
    for (std::size_t i = 0; i < c.turns; ++i) {
      body.pieces.push_back(thinking_of(Kind::Antigravity, "t") + text_of(Kind::Antigravity, "y"));
    }
    body.pieces.push_back(end_of(Kind::Antigravity));
    const Value message = streamed(Kind::Antigravity, body);
    if (c.ends_whole) {
      EXPECT_EQ(message["stopReason"], "stop");
      EXPECT_EQ(message["content"].size(), 2 * c.turns);
      continue;
    }
    EXPECT_EQ(message["stopReason"], "error");
    EXPECT_EQ(message["errorMessage"], kBudgetText);
    EXPECT_EQ(message["content"][0]["text"].get_ref<const std::string&>().size(), c.long_text);
    EXPECT_LT(message["content"].size(), 2 * c.turns);
  }
}

// Thinking at a steady pace, then the answer, on Antigravity: the thinking
// shows as it comes (more than its first delta), all of it reaches the host
// before the text does, and the answer ends as sent whole. Kibibytes in
// turn open a block each time and stay within the budget.
TEST_F(EventBudgetTest, AntigravityPacedThinkingAndKibibytesInTurn) {
  Body paced;
  paced.pause_ms = 50;
  std::string thinking;
  for (int i = 0; i < 30; ++i) {
    const std::string piece = "step " + std::to_string(i) + " of the plan; ";
    paced.pieces.push_back(thinking_of(Kind::Antigravity, piece));
    thinking += piece;
  }
  paced.pieces.push_back(text_of(Kind::Antigravity, "the answer") + end_of(Kind::Antigravity));
  const StreamOutcome outcome = run(Kind::Antigravity, paced);
  ASSERT_EQ(outcome.result, 0);
  EXPECT_LE(event_bytes(outcome), 16 * paced.bytes() + kOneMiB);
  const Value message = final_of(outcome);
  expect_prefix_deltas(outcome.events, message);
  std::size_t thinking_deltas = 0;
  std::string thinking_seen;
  for (const std::string& text : outcome.events) {
    const Value event = *json::parse(text);
    if (event["type"] == "thinking_delta") {
      ++thinking_deltas;
      thinking_seen += event["delta"].get<std::string>();
    }
    if (event["type"] == "thinking_end") thinking_seen = event["content"].get<std::string>();
    if (event["type"] == "text_start") {
      EXPECT_EQ(thinking_seen, thinking);
    }
  }
  EXPECT_GT(thinking_deltas, 1u);

  server_->reset();
  Body whole;
  whole.pieces = {thinking_of(Kind::Antigravity, thinking) +
                  text_of(Kind::Antigravity, "the answer") + end_of(Kind::Antigravity)};
  EXPECT_EQ(without_timestamp(message), without_timestamp(streamed(Kind::Antigravity, whole)));

  server_->reset();
  Body turns;
  const std::string kibibyte(1024, 'k');
  for (int i = 0; i < 100; ++i) {
    turns.pieces.push_back(thinking_of(Kind::Antigravity, kibibyte) +
                           text_of(Kind::Antigravity, kibibyte));
  }
  turns.pieces.push_back(end_of(Kind::Antigravity));
  const Value in_turn = streamed(Kind::Antigravity, turns);
  EXPECT_EQ(in_turn["stopReason"], "error");
  EXPECT_EQ(in_turn["errorMessage"], kBudgetText);
  EXPECT_GT(in_turn["content"].size(), 2u);
}

// Many tool calls open at once, their fragments round-robin: within the
// budget, each call's reading only grows, and the calls end as sent whole.
TEST_F(EventBudgetTest, ManyOpenToolCallsRoundRobin) {
  constexpr std::size_t kCalls = 50;
  constexpr std::size_t kRounds = 100;
  const auto fragment = [](std::size_t index, std::string_view id, std::string_view arguments) {
    return tool_chunk(static_cast<int>(index), id, id.empty() ? "" : "read", arguments);
  };
  Body body;
  for (std::size_t i = 0; i < kCalls; ++i)
    body.pieces.push_back(fragment(i, "c" + std::to_string(i), "["));
  for (std::size_t round = 0; round < kRounds; ++round) {
    std::string piece;
    for (std::size_t i = 0; i < kCalls; ++i) piece += fragment(i, "", round == 0 ? "1" : ",1");
    body.pieces.push_back(std::move(piece));
  }
  std::string last;
  for (std::size_t i = 0; i < kCalls; ++i) last += fragment(i, "", "]");
  body.pieces.push_back(last + finish_chunk("tool_calls") + sse_event("[DONE]"));
  const Value message = streamed(Kind::Compatible, body);
  EXPECT_EQ(message["stopReason"], "tooluse");
  ASSERT_EQ(message["content"].size(), kCalls);
  for (const Value& call : message["content"]) {
    EXPECT_EQ(call["arguments"], Value(std::vector<int>(kRounds, 1)));
  }
}

// One Antigravity function call with long arguments reaches the host whole,
// within the budget.
TEST_F(EventBudgetTest, ALongFunctionCallStaysWithinTheBudget) {
  const std::string content = long_thinking(4 * kOneMiB);
  const Value call = {
      {"id", "call-1"}, {"name", "write"}, {"args", {{"path", "a.txt"}, {"content", content}}}};
  Body body;
  body.pieces = {text_of(Kind::Antigravity, "go"),
                 candidate_chunk(Value::array({{{"functionCall", call}}}), "STOP")};
  const Value message = streamed(Kind::Antigravity, body);
  EXPECT_EQ(message["stopReason"], "tooluse");
  EXPECT_EQ(message["content"][1]["arguments"]["content"], content);
}

}  // namespace
}  // namespace qel::providers::testing
