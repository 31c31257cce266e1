// The chat-completions chunks against the stream state: the flush rules,
// blocks, tool-call fragments, finish reasons, ids, model and usage.
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "qel/ai/chat_chunks.hpp"

namespace qel::ai {
namespace {

using namespace std::chrono_literals;
using testing::chat_model;
using testing::js;
using testing::kinds;

// Wraps a delta in a chunk with one choice. The extra text lands after the delta inside that
// choice, so it must bring its own comma: "{}" with ,"finish_reason":"stop" gives
// {"choices":[{"delta":{},"finish_reason":"stop"}]}.
json::Value delta(std::string_view delta_json, std::string_view extra = "") {
  return js(std::string(R"({"choices":[{"delta":)") + std::string(delta_json) + std::string(extra) +
            "}]}");
}

// Drives the parser directly and reads the resulting events from the other end of the stream.
// Times are offsets from t0_, so the flush rules are tested without sleeping.
class Chunks : public ::testing::Test {
 protected:
  // Some tests call this again midway to start over. It replaces the stream and the state but
  // leaves model_ and t0_ as they are, so a test that changes the model must undo that itself.
  void SetUp() override {
    auto [sender, stream] = new_event_stream();
    sender_.emplace(std::move(sender));
    stream_.emplace(std::move(stream));
    state_ = new_chat_stream_state(model_, t0_);
  }

  void chunk(const json::Value& value, std::chrono::milliseconds at = 0ms) {
    parse_chat_chunk(state_, *sender_, value, t0_ + at);
  }

  // Takes what is queued without waiting, so each call returns only the events sent since the one
  // before. It works while the sender is still open.
  std::vector<AssistantMessageEvent> events() {
    std::vector<AssistantMessageEvent> out;
    while (true) {
      auto next = stream_->next_for(0ms);
      if (next.kind != EventStream::Received::Event) return out;
      out.push_back(std::move(*next.event));
    }
  }

  Model model_ = chat_model();
  SteadyTime t0_ = std::chrono::steady_clock::now();
  ChatStreamState state_;
  // Both ends are optional because they are made in SetUp, which may also replace them.
  std::optional<EventSender> sender_;
  std::optional<EventStream> stream_;
};

// Two pieces of 10 bytes make 20, below the 64 that flush at once, and only 2 ms have passed, so
// the start goes out alone.
TEST_F(Chunks, SmallTextWaitsForTheFlushRule) {
  chunk(delta(R"({"content":"0123456789"})"), 1ms);
  chunk(delta(R"({"content":"abcdefghij"})"), 2ms);
  auto seen = events();
  EXPECT_EQ(kinds(seen), (std::vector<std::string>{"text_start"}));
  // The message takes text as it arrives; only the event that reports it is held back.
  EXPECT_EQ(std::get<TextContent>(state_.message.message().content[0]).text,
            "0123456789abcdefghij");
  chunk(delta(R"({"content":"!"})"), 45ms);  // 40 ms since the last flush
  seen = events();
  ASSERT_EQ(kinds(seen), (std::vector<std::string>{"text_delta"}));
  // The held pieces leave as one delta, not as three.
  EXPECT_EQ(std::get<TextDeltaEvent>(seen[0]).delta, "0123456789abcdefghij!");
}

// At 1 ms the time rule cannot apply, so the size alone releases the delta.
TEST_F(Chunks, SixtyFourBytesFlushAtOnce) {
  const std::string text(64, 'x');
  chunk(delta(R"({"content":")" + text + R"("})"), 1ms);
  auto seen = events();
  ASSERT_EQ(kinds(seen), (std::vector<std::string>{"text_start", "text_delta"}));
  EXPECT_EQ(std::get<TextDeltaEvent>(seen[1]).delta, text);
}

TEST_F(Chunks, TextThinkingTextKeepsTwoBlocks) {
  chunk(delta(R"({"content":"a"})"), 1ms);
  chunk(delta(R"({"reasoning_content":"think"})"), 2ms);
  // The second text joins the first text block instead of opening a third one. Its single byte is
  // held, so no event reports it yet.
  chunk(delta(R"({"content":"b"})"), 3ms);
  auto seen = events();
  // Each kind's pending delta goes out before content of the other is
  // applied, both ways.
  ASSERT_EQ(kinds(seen), (std::vector<std::string>{"text_start", "text_delta", "thinking_start",
                                                   "thinking_delta"}));
  EXPECT_EQ(std::get<ThinkingDeltaEvent>(seen[3]).delta, "think");
  EXPECT_EQ(std::get<TextContent>(state_.message.message().content[0]).text, "ab");
  EXPECT_EQ(std::get<ThinkingContent>(state_.message.message().content[1]).thinking, "think");
  // A reasoning key holding null stops the search for this chunk.
  chunk(delta(R"({"reasoning_content":null,"reasoning":"ignored"})"), 4ms);
  // Still the old text: the string under the lower-ranked key was not used.
  EXPECT_EQ(std::get<ThinkingContent>(state_.message.message().content[1]).thinking, "think");
  // Another reasoning key feeds the same thinking block, whichever key opened it.
  chunk(delta(R"({"reasoning_text":"+more"})"), 5ms);
  EXPECT_EQ(std::get<ThinkingContent>(state_.message.message().content[1]).thinking, "think+more");
}

TEST_F(Chunks, ToolCallFragmentsByIndex) {
  chunk(delta(
      R"({"tool_calls":[{"index":0,"id":"c0","function":{"name":"read","arguments":"{\"p\":"}}]})"));
  chunk(
      delta(R"({"tool_calls":[{"index":1,"id":"c1","function":{"name":"ls","arguments":"{}"}}]})"));
  // The id comes a second time and the name is left out. The final call shows the effect: the id
  // grows to "c0c0" and the name stays "read".
  chunk(delta(R"({"tool_calls":[{"index":0,"id":"c0","function":{"arguments":"\"a\"}"}}]})"));
  // The empty arguments add nothing to call 0, so its final arguments are still whole.
  chunk(delta(R"({"tool_calls":[{"function":{"arguments":""}}]})"));  // no index: 0
  // Each call's first fragment goes out at once; later small ones wait for
  // the flush rule, and the finish sends them.
  EXPECT_EQ(kinds(events()), (std::vector<std::string>{"toolcall_start", "toolcall_delta",
                                                       "toolcall_start", "toolcall_delta"}));
  chunk(delta("{}", R"(,"finish_reason":"tool_calls")"));
  // Finishing sends the delta still held for call 0, then ends both calls, then sends the terminal
  // event.
  finish_chat_stream(state_, *sender_, model_);
  const auto seen = events();
  ASSERT_EQ(kinds(seen),
            (std::vector<std::string>{"toolcall_delta", "toolcall_end", "toolcall_end", "done"}));
  // The first fragment, {"p":, went out with the start, so only "a"} is left to send. Together
  // they read {"p":"a"}.
  EXPECT_EQ(std::get<ToolcallDeltaEvent>(seen[0]).delta, R"("a"})");
  // The delta's partial holds the reading of all the call's fragments.
  EXPECT_EQ(
      json::write(
          std::get<ToolCall>(std::get<ToolcallDeltaEvent>(seen[0]).partial.content(0)).arguments),
      R"({"p":"a"})");
  const ToolCall first = std::get<ToolCall>(std::get<DoneEvent>(seen.back()).message.content[0]);
  EXPECT_EQ(first.id, "c0c0");  // ids are appended, never replaced
  EXPECT_EQ(first.name, "read");
  EXPECT_EQ(json::write(first.arguments), R"({"p":"a"})");
  EXPECT_EQ(std::get<DoneEvent>(seen.back()).reason, DoneReason::ToolUse);
  EXPECT_EQ(std::get<DoneEvent>(seen.back()).message.stopReason, StopReason::ToolUse);
}

// A full-form delta waits until its fragments pass an eighth of the
// message, or 40 ms since the block's last delta.
TEST_F(Chunks, FullFormDeltasWaitForAnEighthOrFortyMilliseconds) {
  // Sends arguments alone, with neither id nor name; the first such fragment still opens the call.
  const auto fragment = [&](std::string_view text, std::chrono::milliseconds at) {
    chunk(delta(R"({"tool_calls":[{"index":0,"function":{"arguments":")" + std::string(text) +
                R"("}}]})"),
          at);
  };
  fragment(std::string(64, 'a'), 1ms);  // 64 bytes: past 63
  EXPECT_EQ(kinds(events()), (std::vector<std::string>{"toolcall_start", "toolcall_delta"}));
  // An eighth of 2064 is 258, and 2000 new bytes are well over it.
  fragment(std::string(2000, 'b'), 2ms);  // past an eighth of 2064
  EXPECT_EQ(kinds(events()), (std::vector<std::string>{"toolcall_delta"}));
  // An eighth of 2264 is 283, so 200 new bytes are too few, and only 1 ms has passed since the
  // last delta.
  fragment(std::string(200, 'c'), 3ms);  // below an eighth of 2264
  EXPECT_TRUE(events().empty());
  // The 201 bytes now held are still below an eighth of 2265, so it is the elapsed time that
  // releases them.
  fragment("d", 10s);  // well past 40 ms after the last delta
  const auto seen = events();
  ASSERT_EQ(kinds(seen), (std::vector<std::string>{"toolcall_delta"}));
  EXPECT_EQ(std::get<ToolcallDeltaEvent>(seen[0]).delta, std::string(200, 'c') + "d");
}
// Held content of both kinds goes out in one flush, in the order the
// blocks were opened, whatever order it came in.
TEST_F(Chunks, HeldKindsGoOutTogetherInBlockOrder) {
  chunk(delta(R"({"content":"a"})"), 1ms);
  chunk(delta(R"({"reasoning_content":"first"})"), 2ms);
  EXPECT_EQ(kinds(events()), (std::vector<std::string>{"text_start", "text_delta", "thinking_start",
                                                       "thinking_delta"}));
  // With both blocks open, a change of kind does not force a flush: "c" and then "b" both stay
  // held.
  chunk(delta(R"({"reasoning_content":"c"})"), 3ms);
  chunk(delta(R"({"content":"b"})"), 4ms);
  EXPECT_TRUE(events().empty());
  chunk(delta(R"({"reasoning_content":"d"})"), 50ms);  // 40 ms after the last flush
  const auto seen = events();
  // The text block was opened first, so its delta leads although "c" arrived before "b". The two
  // thinking pieces are joined into "cd".
  ASSERT_EQ(kinds(seen), (std::vector<std::string>{"text_delta", "thinking_delta"}));
  EXPECT_EQ(std::get<TextDeltaEvent>(seen[0]).delta, "b");
  EXPECT_EQ(std::get<ThinkingDeltaEvent>(seen[1]).delta, "cd");
}

// A block start the event budget cannot carry ends the stream with the
// budget's text; nothing of that piece is applied. Each start here carries
// the long text, which takes more than half the budget's allowance; the
// first delta waits, for want of room beside what the blocks' ends will
// need.
TEST_F(Chunks, AStartPastTheEventBudgetStopsTheStream) {
  // One copy of this text takes 5/8 of the allowance and two copies take 10/8, so the allowance
  // alone has room for one but not for both.
  const std::string text(kEventBytesAllowance / 8 * 5, 'x');
  const auto call = [&](int index) {
    chunk(delta(R"({"tool_calls":[{"index":)" + std::to_string(index) +
                R"(,"id":"c","function":{"name":"t"}}]})"),
          2ms);
  };
  chunk(delta(R"({"content":")" + text + R"("})"), 1ms);
  call(0);
  // The first call's start still fits; the second call is the one that must fail.
  EXPECT_FALSE(state_.limitError);
  call(1);
  ASSERT_TRUE(state_.limitError);
  EXPECT_EQ(*state_.limitError, kEventBudgetExceeded);
  // The text and the first call remain; the refused call left no block behind.
  EXPECT_EQ(state_.message.size(), 2u);
  EXPECT_EQ(kinds(events()), (std::vector<std::string>{"text_start", "toolcall_start"}));
  // The same answer with as many bytes received as its text has.
  SetUp();
  // Bytes received from the answer widen the budget. With them counted, the same chunks pass: both
  // calls start, and the text delta that had to wait before goes out.
  receive_answer_bytes(state_, text.size());
  chunk(delta(R"({"content":")" + text + R"("})"), 1ms);
  call(0);
  call(1);
  EXPECT_FALSE(state_.limitError);
  EXPECT_EQ(state_.message.size(), 3u);
  EXPECT_EQ(kinds(events()), (std::vector<std::string>{"text_start", "text_delta", "toolcall_start",
                                                       "toolcall_start"}));
}

// The arguments stop inside the word true. The unfinished member is dropped and an empty object
// remains, where a strict parser would reject the text.
TEST_F(Chunks, BrokenArgumentsEndAsWhatTheLenientReaderMakesOfThem) {
  chunk(delta(R"({"tool_calls":[{"index":0,"function":{"name":"t","arguments":"{\"a\":tru"}}]})"));
  chunk(delta("{}", R"(,"finish_reason":"stop")"));
  finish_chat_stream(state_, *sender_, model_);
  const auto seen = events();
  // The terminal event comes last, so the end of the call is the one before it.
  EXPECT_EQ(json::write(std::get<ToolcallEndEvent>(seen[seen.size() - 2]).toolCall.arguments),
            "{}");
}

// Without a finish reason the stream ends in an error, unless the model's compat settings say the
// provider may leave it out. The ending then depends on the content: ToolUse if a tool call was
// seen, otherwise Stop.
TEST_F(Chunks, FinishReasonsAndTheirEndings) {
  struct Case {
    std::string reason;  // "" for none
    bool optional_finish;
    bool tool;
    std::string last;
    StopReason stop;
    std::string error;
  };
  // "end" counts as "stop", and "function_call" gives ToolUse even with no tool call in the
  // message. A reason treated as an error is named in the error text.
  const Case cases[] = {
      {"stop", false, false, "done", StopReason::Stop, ""},
      {"end", false, false, "done", StopReason::Stop, ""},
      {"length", false, false, "done", StopReason::Length, ""},
      {"function_call", false, false, "done", StopReason::ToolUse, ""},
      {"content_filter", false, false, "error", StopReason::Error,
       "Provider finish_reason: content_filter"},
      {"", false, false, "error", StopReason::Error, "Stream ended without finish_reason"},
      {"", true, false, "done", StopReason::Stop, ""},
      {"", true, true, "done", StopReason::ToolUse, ""},
  };
  for (const Case& c : cases) {
    // Each case needs its own stream and state, since the previous one has already been finished.
    SetUp();
    if (c.optional_finish) testing::compat(model_).supportsFinishReason = false;
    chunk(delta(R"({"content":"text"})"));
    if (c.tool) chunk(delta(R"({"tool_calls":[{"index":0,"function":{"name":"t"}}]})"));
    if (!c.reason.empty()) chunk(delta("{}", R"(,"finish_reason":")" + c.reason + R"(")"));
    finish_chat_stream(state_, *sender_, model_);
    const auto seen = events();
    EXPECT_EQ(kinds(seen).back(), c.last) << c.reason;
    const AssistantMessage& final_message = testing::terminal_message(seen);
    EXPECT_EQ(final_message.stopReason, c.stop) << c.reason;
    EXPECT_EQ(final_message.errorMessage.value_or(""), c.error) << c.reason;
    if (!c.reason.empty()) {
      // The provider's own word is kept beside the mapped reason, for the error case too.
      EXPECT_EQ(final_message.rawStopReason, c.reason);
    }
    // Text received before the ending survives in the terminal message, also when that ending is
    // an error.
    EXPECT_EQ(std::get<TextContent>(final_message.content[0]).text, "text");
    // SetUp keeps the model, so without this reset the relaxed finish rule would carry over into
    // later cases.
    model_.compat.reset();
  }
}

// The two fields follow different chunks: the error keeps the unknown reason that came first,
// while the raw reason is overwritten by the last one.
TEST_F(Chunks, AnUnknownReasonWinsOverALaterKnownOne) {
  chunk(delta("{}", R"(,"finish_reason":"weird")"));
  chunk(delta("{}", R"(,"finish_reason":"stop")"));
  finish_chat_stream(state_, *sender_, model_);
  const auto seen = events();
  EXPECT_EQ(testing::terminal_message(seen).errorMessage, "Provider finish_reason: weird");
  EXPECT_EQ(testing::terminal_message(seen).rawStopReason, "stop");
}

TEST_F(Chunks, IdsModelAndUsage) {
  // Usage is given inside the choice here, not at the top level of the chunk, and is taken from
  // there.
  chunk(js(R"({"id":"r1","model":"served","choices":[{"delta":{},"usage":{"prompt_tokens":9}}]})"));
  EXPECT_EQ(state_.message.head().responseId, "r1");
  EXPECT_EQ(state_.message.head().responseModel, "served");
  EXPECT_EQ(state_.message.head().usage.input, 9);
  // Usage in a last chunk with no choices is still taken.
  chunk(js(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":5,
      "prompt_tokens_details":{"cached_tokens":30},"completion_tokens_details":{"reasoning_tokens":2}}})"));
  // Cached tokens are taken out of the prompt count: 100 - 30 = 70. The earlier 9 is replaced, not
  // added to.
  EXPECT_EQ(state_.message.head().usage.input, 70);
  EXPECT_EQ(state_.message.head().usage.cacheRead, 30);
  EXPECT_EQ(state_.message.head().usage.output, 5);
  // 70 input, 30 cache read and 5 output make 105; the 2 reasoning tokens are not added on top.
  EXPECT_EQ(state_.message.head().usage.totalTokens, 105);
  EXPECT_EQ(state_.message.head().usage.reasoning, 2);
}

TEST(ChatUsage, MapsCountsAndTheirFallbacks) {
  struct Case {
    std::string usage;
    int64_t input, cache_read, cache_write, total;
  };
  // The first two rows give the cached count under other keys. In the third, 10 - 8 - 5 would be
  // negative, so input stops at 0 and the total is 0 + 8 + 5 = 13. A fraction, a string, or a
  // number too large for int64_t counts as 0.
  const Case cases[] = {
      {R"({"prompt_tokens":10,"prompt_cache_hit_tokens":4})", 6, 4, 0, 10},
      {R"({"prompt_tokens":10,"cached_tokens":3})", 7, 3, 0, 10},
      {R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":8,"cache_write_tokens":5}})",
       0, 8, 5, 13},
      {R"({"prompt_tokens":1.5,"completion_tokens":"7"})", 0, 0, 0, 0},
      {R"({"prompt_tokens":18446744073709551615})", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Usage usage = map_chat_usage(js(c.usage));
    EXPECT_EQ(usage.input, c.input) << c.usage;
    EXPECT_EQ(usage.cacheRead, c.cache_read) << c.usage;
    EXPECT_EQ(usage.cacheWrite, c.cache_write) << c.usage;
    EXPECT_EQ(usage.totalTokens, c.total) << c.usage;
    // None of these records sets the one-hour cache write count, so it must stay absent, not
    // become 0.
    EXPECT_FALSE(usage.cacheWrite1h);
  }
}

// Rates are per million tokens, in the order input, output, cache read, cache write. A tier's
// rates apply only when the prompt total is strictly above its threshold; output does not count
// towards that total.
TEST(ChatCost, BaseRatesOrTheTierBelowThePromptTotal) {
  ModelCost cost;
  cost.rates = {1.0, 2.0, 0.5, 4.0};
  cost.tiers = {{{10.0, 20.0, 5.0, 40.0}, 1000},
                {{100.0, 200.0, 50.0, 400.0}, 1000},
                {{7.0, 7.0, 7.0, 7.0}, -1}};
  Usage usage;
  usage.input = 600;
  usage.cacheRead = 300;
  usage.cacheWrite = 100;  // prompt total 1000: the tiers at 1000 do not apply
  usage.output = 1000;
  // The tier with threshold -1 is not chosen either, although 1000 is above it; the base rates
  // hold.
  UsageCost at = compute_usage_cost(cost, usage);
  EXPECT_DOUBLE_EQ(at.input, 600 * 1.0 / 1e6);
  EXPECT_DOUBLE_EQ(at.output, 1000 * 2.0 / 1e6);
  EXPECT_DOUBLE_EQ(at.cacheRead, 300 * 0.5 / 1e6);
  EXPECT_DOUBLE_EQ(at.cacheWrite, 100 * 4.0 / 1e6);
  EXPECT_DOUBLE_EQ(at.total, at.cacheWrite + ((at.output + at.input) + at.cacheRead));
  // The total is now 601 + 300 + 100 = 1001. The input rate 10 comes from the first tier at 1000;
  // the second would give 100.
  usage.input = 601;  // above 1000: the first of the two equal tiers
  EXPECT_DOUBLE_EQ(compute_usage_cost(cost, usage).input, 601 * 10.0 / 1e6);
  usage.cacheWrite1h = 40;
  // The 40 one-hour tokens are part of the 100 written and cost twice the input rate: 2 * 10 * 40
  // = 800. The other 60 cost 40 each, 2400 in all. The sum, 3200, divided by a million is 0.0032.
  EXPECT_DOUBLE_EQ(compute_usage_cost(cost, usage).cacheWrite, (2 * 10.0 * 40 + 40.0 * 60) / 1e6);
}

TEST_F(Chunks, StartOnceAndFlushWithoutOpenBlockDropsText) {
  emit_start(state_, *sender_);
  // The second call must send nothing, so only one start is seen.
  emit_start(state_, *sender_);
  EXPECT_EQ(kinds(events()), (std::vector<std::string>{"start"}));
  // Sets a held count by hand while no text block is open. The flush must clear it without sending
  // a delta, since there is no block to report it for.
  state_.textHeld = 6;
  flush_pending_deltas(state_, *sender_, t0_);
  EXPECT_EQ(state_.textHeld, 0u);
  EXPECT_TRUE(events().empty());
  // The rest checks the head of a new message: api, provider and model are filled in and the stop
  // reason is Pending before any chunk has arrived.
  EXPECT_EQ(state_.message.head().api.text(), "openai-completions");
  EXPECT_EQ(state_.message.head().provider, "prov");
  EXPECT_EQ(state_.message.head().model, "m-1");
  EXPECT_EQ(state_.message.head().stopReason, StopReason::Pending);
  EXPECT_GT(state_.message.head().timestamp, 0);
}

}  // namespace
}  // namespace qel::ai
