// Answers a model gives every day, whose starts and ends alone cost the
// host far more than their bytes on the wire (every one carries the whole
// message): dozens of parallel tool calls, with or without a long text
// before them, a few long calls, and Antigravity going back to thinking
// after a long text. Through the plug-in's real entry, on both streams,
// each completes with every block whole, started and ended, and each
// block's deltas joined equal to its content. An answer whose structure
// alone passes the budget still ends with its text, keeping what came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "budget_fixture.hpp"
#include "long_answer.hpp"

namespace qel::providers::testing {
namespace {

// An answer in the making: its body and the blocks the final message must
// hold.
class Answer {
 public:
  explicit Answer(Kind kind) : kind_(kind) {}

  // Text or thinking, `piece` bytes a chunk.
  Answer& text(std::size_t bytes, std::size_t piece, bool thinking = false) {
    const std::string content = long_thinking(bytes);
    for (const std::string& part : pieces_of(content, piece)) {
      body_.pieces.push_back(thinking ? thinking_of(kind_, part) : text_of(kind_, part));
    }
    const char* key = thinking ? "thinking" : "text";
    // The compatible stream keeps one block of each kind.
    for (Value& block : blocks_) {
      if (kind_ == Kind::Compatible && block["type"] == key) {
        block[key] = block[key].get<std::string>() + content;
        return *this;
      }
    }
    blocks_.push_back({{"type", key}, {key, content}});
    return *this;
  }

  // `count` tool calls of about `bytes` of arguments each; on the
  // compatible stream in fragments of `fragment` bytes (0: whole).
  Answer& calls(std::size_t count, std::size_t bytes, std::size_t fragment = 0) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string id = "call-" + std::to_string(calls_);
      const std::string arguments = long_arguments(bytes);
      const Value parsed = *json::parse(arguments);
      if (kind_ == Kind::Compatible) {
        const auto index = static_cast<int>(calls_);
        const std::vector<std::string> parts =
            fragment == 0 ? std::vector<std::string>{arguments} : pieces_of(arguments, fragment);
        body_.pieces.push_back(tool_chunk(index, id, "write", parts[0]));
        for (std::size_t p = 1; p < parts.size(); ++p) {
          body_.pieces.push_back(tool_chunk(index, "", "", parts[p]));
        }
      } else {
        const Value call = {{"id", id}, {"name", "write"}, {"args", parsed}};
        body_.pieces.push_back(candidate_chunk(Value::array({{{"functionCall", call}}})));
      }
      blocks_.push_back(
          {{"type", "toolCall"}, {"id", id}, {"name", "write"}, {"arguments", parsed}});
      ++calls_;
    }
    return *this;
  }

  Body body() const {
    Body whole = body_;
    whole.pieces.push_back(end_of(kind_, calls_ == 0 ? "stop" : "tool_calls"));
    return whole;
  }
  const std::vector<Value>& blocks() const { return blocks_; }
  const char* stop_reason() const { return calls_ == 0 ? "stop" : "tooluse"; }

 private:
  Kind kind_;
  Body body_;
  std::vector<Value> blocks_;
  std::size_t calls_ = 0;
};

// The keys the answer decides, block by block.
void expect_blocks(const Value& message, const std::vector<Value>& blocks) {
  ASSERT_EQ(message["content"].size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    for (const auto& [key, value] : blocks[i].items()) {
      // Compared, not printed: the texts are long.
      EXPECT_TRUE(message["content"][i][key] == value) << key;
    }
  }
}

struct Shape {
  const char* name;
  Kind kind;
  Answer answer;
};

std::vector<Shape> ordinary_shapes() {
  std::vector<Shape> shapes = {
      {"30 calls of 1 KB, whole", Kind::Compatible, Answer(Kind::Compatible).calls(30, 1000)},
      {"30 calls of 1 KB, 16-byte fragments", Kind::Compatible,
       Answer(Kind::Compatible).calls(30, 1000, 16)},
      {"long text, back to thinking", Kind::Antigravity,
       Answer(Kind::Antigravity)
           .text(2000, 16, true)
           .text(kOneMiB, 1024)
           .text(2000, 16, true)
           .text(1000, 16)},
  };
  for (const Kind kind : {Kind::Compatible, Kind::Antigravity}) {
    const bool compatible = kind == Kind::Compatible;
    shapes.push_back({compatible ? "20 KB of text, 30 calls of 200 B, compatible"
                                 : "20 KB of text, 30 calls of 200 B, Antigravity",
                      kind, Answer(kind).text(20000, 16).calls(30, 200)});
    shapes.push_back({compatible ? "20 KB of text, 100 calls of 1 KB, compatible"
                                 : "20 KB of text, 100 calls of 1 KB, Antigravity",
                      kind, Answer(kind).text(20000, 16).calls(100, 1000)});
    shapes.push_back(
        {compatible ? "8 calls of 32 KiB, compatible" : "8 calls of 32 KiB, Antigravity", kind,
         Answer(kind).calls(8, 32 * 1024)});
    shapes.push_back(
        {compatible ? "16 calls of 8 KiB, compatible" : "16 calls of 8 KiB, Antigravity", kind,
         Answer(kind).calls(16, 8 * 1024)});
  }
  return shapes;
}

TEST_F(EventBudgetTest, OrdinaryAnswersCompleteWhole) {
  for (const Shape& shape : ordinary_shapes()) {
    SCOPED_TRACE(shape.name);
    server_->reset();
    const Body body = shape.answer.body();
    const StreamOutcome outcome = run(shape.kind, body);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_LE(event_bytes(outcome), 16 * body.bytes() + kEventAllowance);
    const Value message = final_of(outcome);
    EXPECT_EQ(message["stopReason"], shape.answer.stop_reason()) << message["errorMessage"];
    expect_blocks(message, shape.answer.blocks());
    expect_events_of_blocks(outcome.events, message);
  }
}

// A long text, then more tool calls than the budget can start beside it:
// the stream ends with the budget's text once a start does not fit, and
// the final message keeps the text and the calls that came before.
TEST_F(EventBudgetTest, StructurePastTheBudgetEndsWithItsText) {
  for (const Kind kind : {Kind::Compatible, Kind::Antigravity}) {
    SCOPED_TRACE(kind == Kind::Compatible ? "compatible" : "Antigravity");
    server_->reset();
    Answer answer(kind);
    answer.text(2 * kOneMiB, 64 * 1024).calls(100, 100);
    const Value message = streamed(kind, answer.body());
    EXPECT_EQ(message["stopReason"], "error");
    EXPECT_EQ(message["errorMessage"], kBudgetText);
    ASSERT_GT(message["content"].size(), 2u);
    EXPECT_LT(message["content"].size(), answer.blocks().size());
    EXPECT_TRUE(message["content"][0] == answer.blocks()[0]);
    for (std::size_t i = 1; i < message["content"].size(); ++i) {
      EXPECT_EQ(message["content"][i]["id"], answer.blocks()[i]["id"]);
    }
  }
}

}  // namespace
}  // namespace qel::providers::testing
