// Answers past the bounds of one response through the real entry, from the
// OpenAI-compatible provider and the Antigravity stream: the stream ends with
// the limit's text as its error, and everything before the piece that would
// pass the bound still reaches the host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_fixture.hpp"

namespace qel::providers::testing {
namespace {

using LimitsTest = ProviderTest;

constexpr size_t kMiB = size_t{1} << 20;

// These answers are tens of megabytes: reading the texts' few fixed places
// instead of parsing them keeps the suite quick.
std::string_view type_of(std::string_view event) {
  constexpr std::string_view kHead = R"({"type":")";
  if (!event.starts_with(kHead)) return {};
  event.remove_prefix(kHead.size());
  return event.substr(0, event.find('"'));
}

// The text of the first string member `key`, which holds no escapes here.
std::string_view string_at(std::string_view text, std::string_view key) {
  const std::string head = "\"" + std::string(key) + "\":\"";
  const size_t start = text.find(head);
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start + head.size());
  return text.substr(0, text.find('"'));
}

// What the text deltas of a stream delivered: every event's type in order,
// the bytes of the text deltas, and how many of them carried the partial.
struct TextDeltas {
  std::vector<std::string_view> types;
  size_t delivered = 0;
  size_t full = 0;
};

TextDeltas tally_text_deltas(const std::vector<std::string>& events) {
  TextDeltas tally;
  for (const std::string& event : events) {
    tally.types.push_back(type_of(event));
    if (tally.types.back() != "text_delta") continue;
    tally.delivered += string_at(event, "delta").size();
    if (event.find(R"("partial":)") != std::string::npos) ++tally.full;
  }
  return tally;
}

// Comment lines the stream skips, `mebibytes` of them: the bytes an answer
// of many blocks sends beside them give its blocks' events room in the
// event budget, so that the block bound is what ends it.
std::string padding(std::size_t mebibytes) {
  std::string lines;
  for (std::size_t i = 0; i < mebibytes; ++i) lines += ":" + std::string(kMiB, ' ') + "\n\n";
  return lines;
}

// A final message ended by the block bound with the first 1024 tool calls,
// "c0" to "c1023", kept.
void expect_ended_at_the_block_bound(const Value& message) {
  EXPECT_EQ(message["stopReason"], "error");
  EXPECT_EQ(message["errorMessage"], "provider response exceeds 1024 content blocks");
  ASSERT_EQ(message["content"].size(), 1024u);
  EXPECT_EQ(message["content"][1023]["id"], "c1023");
}

TEST_F(LimitsTest, TextPastSixtyFourMebibytesEndsWithEverythingBeforeItDelivered) {
  ASSERT_EQ(load(), 0u);
  // Sixty-five chunks of a mebibyte: the last one would pass the bound.
  Value answer = sse_answer({});
  answer["repeat"] = {{"data", text_chunk(std::string(kMiB, 'x'))}, {"count", 65}};
  script({std::move(answer)});
  const StreamOutcome outcome = stream("llama-cpp", request("llama-cpp"));
  ASSERT_EQ(outcome.result, 0);
  const std::string_view message = outcome.final_message;
  EXPECT_EQ(string_at(message, "stopReason"), "error");
  EXPECT_EQ(string_at(message, "errorMessage"), "provider response exceeds 64 MiB of content");
  EXPECT_EQ(string_at(message, "text"), std::string(64 * kMiB, 'x'));

  const TextDeltas tally = tally_text_deltas(outcome.events);
  EXPECT_EQ(tally.delivered, 64 * kMiB);
  // Only the block's first delta carries the partial, however often its
  // text outgrew the space it had.
  EXPECT_EQ(tally.full, 1u);
}

TEST_F(LimitsTest, ToolCallsPastATousandAndTwentyFourBlocksEndTheStream) {
  ASSERT_EQ(load(), 0u);
  Value calls = Value::array();
  for (int i = 0; i < 1030; ++i) {
    calls.push_back({{"index", i},
                     {"id", "c" + std::to_string(i)},
                     {"function", {{"name", "read"}, {"arguments", ""}}}});
  }
  const Value chunk = {
      {"choices", Value::array({{{"delta", {{"tool_calls", std::move(calls)}}}}})}};
  script({sse_answer({padding(4), sse_event(json::write(chunk)), finish_chunk("tool_calls"),
                      sse_event("[DONE]")})});
  const StreamOutcome outcome = stream("llama-cpp", request("llama-cpp"));
  ASSERT_EQ(outcome.result, 0);
  expect_ended_at_the_block_bound(final_of(outcome));
  size_t starts = 0;
  for (const std::string& event : outcome.events) {
    const std::string_view type = type_of(event);
    if (type == "toolcall_start") ++starts;
    EXPECT_NE(type, "toolcall_end");
  }
  EXPECT_EQ(starts, 1024u);
}

constexpr const char* kGenerate = "/v1internal:streamGenerateContent";

// One Antigravity chunk of `parts`, in the service's envelope.
std::string gemini_chunk(const Value& parts, std::string_view finish = "") {
  Value candidate = {{"content", {{"role", "model"}, {"parts", parts}}}};
  if (!finish.empty()) candidate["finishReason"] = std::string(finish);
  return sse_event(
      json::write(Value{{"response", {{"candidates", Value::array({std::move(candidate)})}}}}));
}

class AntigravityLimitsTest : public LimitsTest {
 protected:
  Value antigravity_request() {
    Value model = catalog_model(*providers_, "antigravity");
    model["baseUrl"] = server_->url("/");
    return {{"model", std::move(model)},
            {"context", user_context("hello")},
            {"options", {{"apiKey", "tok|proj-0000000042"}}}};
  }
};

TEST_F(AntigravityLimitsTest, ContentPastSixtyFourMebibytesEndsWithEverythingBeforeItDelivered) {
  ASSERT_EQ(load(), 0u);
  // A mebibyte of thinking, then sixty-four of text: thinking and text count
  // together, so the last text part would pass the bound.
  Value answer = sse_answer(
      {gemini_chunk(Value::array({{{"thought", true}, {"text", std::string(kMiB, 't')}}}))});
  answer["repeat"] = {{"data", gemini_chunk(Value::array({{{"text", std::string(kMiB, 'x')}}}))},
                      {"count", 64}};
  server_->script(kGenerate, Value::array({std::move(answer)}));
  const StreamOutcome outcome = stream("antigravity", antigravity_request());
  ASSERT_EQ(outcome.result, 0);
  const std::string_view message = outcome.final_message;
  EXPECT_EQ(string_at(message, "stopReason"), "error");
  EXPECT_EQ(string_at(message, "errorMessage"), "provider response exceeds 64 MiB of content");
  // Sizes and a scan, not the texts: a failure must not print 64 MiB.
  const std::string_view thinking = string_at(message, "thinking");
  const std::string_view text = string_at(message, "text");
  EXPECT_EQ(thinking.size(), kMiB);
  EXPECT_EQ(thinking.find_first_not_of('t'), std::string_view::npos);
  EXPECT_EQ(text.size(), 63 * kMiB);
  EXPECT_EQ(text.find_first_not_of('x'), std::string_view::npos);

  const TextDeltas tally = tally_text_deltas(outcome.events);
  std::vector<std::string_view> expected = {"start", "thinking_start", "thinking_delta",
                                            "thinking_end", "text_start"};
  expected.insert(expected.end(), 63, "text_delta");
  // The refused part neither closes the text block nor reaches the host.
  EXPECT_EQ(tally.types, expected);
  EXPECT_EQ(tally.delivered, 63 * kMiB);
  EXPECT_EQ(tally.full, 1u);
}

TEST_F(AntigravityLimitsTest, ToolCallsPastATousandAndTwentyFourBlocksEndTheStream) {
  ASSERT_EQ(load(), 0u);
  Value parts = Value::array();
  for (int i = 0; i < 1030; ++i) {
    parts.push_back({{"functionCall", {{"id", "c" + std::to_string(i)}, {"name", "read"}}}});
  }
  server_->script(kGenerate, Value::array({sse_answer({padding(8), gemini_chunk(parts, "STOP")})}));
  const StreamOutcome outcome = stream("antigravity", antigravity_request());
  ASSERT_EQ(outcome.result, 0);
  expect_ended_at_the_block_bound(final_of(outcome));
  size_t starts = 0;
  size_t ends = 0;
  for (const std::string& event : outcome.events) {
    const std::string_view type = type_of(event);
    if (type == "toolcall_start") ++starts;
    if (type == "toolcall_end") ++ends;
  }
  // Each call is whole when it arrives: every one admitted also ended.
  EXPECT_EQ(starts, 1024u);
  EXPECT_EQ(ends, 1024u);
}

TEST_F(AntigravityLimitsTest, ALinePastSixteenMebibytesEndsTheStreamWithTextBeforeItDelivered) {
  ASSERT_EQ(load(), 0u);
  // A text part, then a data line that never ends: it is refused once it
  // passes the bound, not held until the body's end.
  Value answer = sse_answer({gemini_chunk(Value::array({{{"text", "before"}}})),
                             R"(data: {"response":{"candidates":[{"content":{"parts":[{"text":")"});
  answer["repeat"] = {{"data", std::string(kMiB, 'x')}, {"count", 40}};
  server_->script(kGenerate, Value::array({std::move(answer)}));
  const StreamOutcome outcome = stream("antigravity", antigravity_request());
  ASSERT_EQ(outcome.result, 0);
  const Value message = final_of(outcome);
  EXPECT_EQ(message["stopReason"], "error");
  EXPECT_EQ(message["errorMessage"],
            "Antigravity stream read failed: event stream line or event longer than 16 MiB");
  ASSERT_EQ(message["content"].size(), 1u);
  EXPECT_EQ(message["content"][0]["text"], "before");
}

}  // namespace
}  // namespace qel::providers::testing
