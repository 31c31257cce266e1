// Answers shaped to make the host pay most for their events, through the
// plug-in's real entry, from the OpenAI-compatible provider and the
// Antigravity stream: a long text then thinking and text in turn, larger
// pieces in turn, a steady pace, many tool calls open at once and one long
// function call. The host never receives more than 16 bytes of events for
// each byte of the body and 64 MiB; each delta's reading is a prefix of the
// block it belongs to; the final message is that of the same answer sent
// whole, or, where the blocks alone pass the budget, ends with its text and
// keeps what came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "budget_fixture.hpp"
#include "long_answer.hpp"

namespace qel::providers::testing {
namespace {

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
// in deltas before the text starts, and the answer ends as sent whole.
// Kibibytes in turn open a block each time, until their starts and ends
// pass the budget.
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
  EXPECT_LE(event_bytes(outcome), 16 * paced.bytes() + kEventAllowance);
  const Value message = final_of(outcome);
  expect_events_of_blocks(outcome.events, message);
  std::size_t thinking_deltas = 0;
  std::string thinking_seen;
  for (const std::string& text : outcome.events) {
    const Value event = *json::parse(text);
    if (event["type"] == "thinking_delta") {
      ++thinking_deltas;
      thinking_seen += event["delta"].get<std::string>();
    }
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
  // A hundred such turns is an ordinary answer; twice as many open blocks
  // whose starts and ends alone pass the budget.
  Body turns;
  const std::string kibibyte(1024, 'k');
  for (int i = 0; i < 200; ++i) {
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
