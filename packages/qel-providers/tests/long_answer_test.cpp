// Long thinking and tool-call answers of an OpenAI-compatible service in
// small pieces, through the plug-in's real entry: the host hears all of
// them, in order, at a cost that grows with the answer, and the final
// message is that of the same answer sent whole.
#include "long_answer.hpp"

#include <chrono>

#include "provider_fixture.hpp"

namespace qel::providers::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLong = 256 * 1024;

std::string reasoning_chunk(std::string_view text) {
  return sse_event(json::write(
      Value{{"choices", Value::array({{{"delta", {{"reasoning_content", std::string(text)}}}}})}}));
}

// The whole answer in one piece of the body, so that the stream's pace is
// the plug-in's own.
Value one_piece(const std::vector<std::string>& chunks, std::string_view finish) {
  std::string body;
  for (const std::string& chunk : chunks) body += chunk;
  body += finish_chunk(finish) + sse_event("[DONE]");
  return sse_answer({body});
}

struct Case {
  const char* name;
  std::size_t piece;  // bytes of thinking or arguments a chunk
  bool tool_call;
};

class LongAnswerTest : public ProviderTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    ASSERT_EQ(load(), 0u);
  }

  // The chunks of the answer with its thinking or arguments cut in pieces
  // of `piece` bytes (all of it in one when `piece` is 0).
  static std::vector<std::string> chunks(const Case& c, std::size_t piece) {
    std::vector<std::string> out;
    if (c.tool_call) {
      const std::string arguments = long_arguments(kLong);
      bool first = true;
      for (const std::string& part : pieces_of(arguments, piece ? piece : arguments.size())) {
        out.push_back(tool_chunk(0, first ? "call-1" : "", first ? "write" : "", part));
        first = false;
      }
      return out;
    }
    const std::string thinking = long_thinking(kLong);
    for (const std::string& part : pieces_of(thinking, piece ? piece : thinking.size())) {
      out.push_back(reasoning_chunk(part));
    }
    out.push_back(text_chunk("the answer"));
    return out;
  }

  StreamOutcome run(const Case& c, std::size_t piece, std::chrono::milliseconds* lasted) {
    script({one_piece(chunks(c, piece), c.tool_call ? "tool_calls" : "stop")});
    const auto start = Clock::now();
    StreamOutcome outcome = stream("proxy", request("proxy"));
    if (lasted)
      *lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return outcome;
  }
};

TEST_P(LongAnswerTest, ReachesTheHostWholeInOrderAndInLinearBytes) {
  const Case& c = GetParam();
  std::chrono::milliseconds lasted{};
  const StreamOutcome pieces = run(c, c.piece, &lasted);
  const StreamOutcome whole = run(c, 0, nullptr);
  ASSERT_EQ(pieces.result, 0);
  const Value message = final_of(pieces);
  EXPECT_EQ(without_timestamp(message), without_timestamp(final_of(whole)));

  const HostView view = view_of(pieces.events);
  expect_linear(view, kLong, lasted);
  if (c.tool_call) {
    const Value& call = message["content"][0];
    EXPECT_EQ(view.arguments, long_arguments(kLong));
    EXPECT_EQ(call["id"], "call-1");
    expect_prefix_readings(view, call["arguments"]);
  } else {
    EXPECT_EQ(message["content"][0]["thinking"], long_thinking(kLong));
    EXPECT_EQ(view.thinking, long_thinking(kLong));
    // The thinking that came first reached the host before the answer did.
    EXPECT_TRUE(view.other_seen);
    EXPECT_EQ(view.thinking_before_other, long_thinking(kLong));
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, LongAnswerTest,
                         ::testing::Values(Case{"Thinking64", 64, false},
                                           Case{"ToolCall16", 16, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Small pieces of two tool calls in turn: each call's deltas carry its own
// fragments, and a text after them finds every fragment sent.
TEST_F(LongAnswerTest, InterleavedCallsAndTextKeepTheirOrder) {
  script({one_piece({tool_chunk(0, "a", "read", R"({"p":)"), tool_chunk(1, "b", "ls", "{}"),
                     tool_chunk(0, "", "", R"("x"})"), text_chunk("after")},
                    "tool_calls")});
  const StreamOutcome outcome = stream("proxy", request("proxy"));
  // Each call's first fragment goes out at once; the last one goes out
  // before the text block opens.
  EXPECT_EQ(types_of(outcome),
            (std::vector<std::string>{"start", "toolcall_start", "toolcall_delta", "toolcall_start",
                                      "toolcall_delta", "toolcall_delta", "text_start",
                                      "text_delta", "text_end", "toolcall_end", "toolcall_end"}));
  const auto delta = [&](std::size_t at) { return *json::parse(outcome.events.at(at)); };
  EXPECT_EQ(delta(2)["delta"], R"({"p":)");
  EXPECT_EQ(delta(4)["delta"], "{}");
  EXPECT_EQ(delta(4)["partial"]["content"][1]["name"], "ls");
  EXPECT_EQ(delta(5)["delta"], R"("x"})");
  EXPECT_EQ(delta(5)["partial"]["content"][0]["arguments"], (Value{{"p", "x"}}));
}

}  // namespace
}  // namespace qel::providers::testing
