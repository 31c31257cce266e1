// How events and the F8 key change the statistics, on the core with a clock
// the test moves; and the event accessors the handlers read payloads with.
#include <gtest/gtest.h>

#include <string>

#include "qel/json/json.hpp"
#include "qel/sdk/events.hpp"
#include "run_stats.hpp"

namespace qel::stats {
namespace {

using json::Value;
using std::chrono::milliseconds;
using std::chrono::seconds;

class UpdateTest : public ::testing::Test {
 protected:
  // The payload must be valid JSON because the parse result is dereferenced unchecked. The default
  // stands for an event without a payload.
  void event(uint32_t kind, const char* payload = "null") {
    update_run_stats(stats_, abi::EventKind{kind}, *json::parse(payload), now_);
  }
  RunStats stats_;
  // Time moves only when a test adds to this, so latencies and speeds come out exact.
  Instant now_{std::chrono::hours(5)};
};

TEST_F(UpdateTest, AMeasuredStep) {
  event(16);
  event(12, R"({"pricingAvailable":true})");
  // Known pricing turns the absent cost into 0.0 at the step start, before any message has
  // reported one.
  EXPECT_EQ(stats_.cost, 0.0);
  now_ += milliseconds(500);
  // Neither an empty delta nor a type that is not a delta counts as the first token. The event may
  // be wrapped in assistantMessageEvent or stand at the top level.
  event(22, R"({"assistantMessageEvent":{"type":"text_delta","delta":""}})");
  EXPECT_FALSE(stats_.ttft);
  event(22, R"({"assistantMessageEvent":{"type":"text","delta":"x"}})");
  EXPECT_FALSE(stats_.ttft);
  event(22, R"({"type":"thinking_delta","delta":"x"})");
  EXPECT_EQ(stats_.ttft, 0.5);
  now_ += milliseconds(500);
  // Only the first token sets the time to first token; this later one, at 1.0 s, leaves it at 0.5.
  event(22, R"({"type":"toolcall_delta","delta":"y"})");
  EXPECT_EQ(stats_.ttft, 0.5);
  now_ += seconds(1);
  event(23, R"({"role":"assistant","stopReason":"error","usage":{"input":10,"output":40,)"
            R"("cacheRead":5,"cacheWrite":0,"cost":{"total":0.25}}})");
  // The step lasted 0.5 + 0.5 + 1 = 2 seconds, and 40 output tokens over 2 seconds give a speed of
  // 20. Without a totalTokens field the window sample is the sum 10 + 40 + 5 + 0 = 55.
  EXPECT_EQ(stats_.latency, 2.0);
  EXPECT_EQ(stats_.speed, 20.0);
  EXPECT_EQ(stats_.errors, 1u);
  EXPECT_EQ(stats_.cost, 0.25);
  ASSERT_EQ(stats_.token_window.size(), 1u);
  EXPECT_EQ(stats_.token_window.back().tokens, 55u);
  // The message end closes the step, so a second message end would not be measured.
  EXPECT_FALSE(stats_.request_start);
  EXPECT_FALSE(stats_.first_token_at);
  event(24);
  EXPECT_EQ(stats_.tools, 1u);
  EXPECT_EQ(stats_.rounds, 1u);
  EXPECT_EQ(stats_.steps, 1u);
}

TEST_F(UpdateTest, MessageEndsThatAreNotMeasured) {
  const char* const kAssistant = R"({"role":"assistant","stopReason":"aborted","usage":{}})";
  event(23, kAssistant);  // no step open
  event(12);
  event(17);
  event(23, kAssistant);  // the round ended the step
  event(12);
  // A message from another role leaves the open step alone. In the next event "kind" says
  // assistant but "role" is present and not a string, so "kind" is not consulted.
  event(23, R"({"role":"user","stopReason":"error","usage":{"output":5}})");
  event(23, R"({"role":5,"kind":"assistant","stopReason":"error"})");
  EXPECT_EQ(stats_.errors, 0u);
  EXPECT_FALSE(stats_.latency);
  EXPECT_TRUE(stats_.token_window.empty());
  // Without a role, "kind" decides. The latency of 0.0 rather than none shows that the step was
  // still open after the two ignored messages, since the clock has not moved.
  event(23, R"({"kind":"assistant","stopReason":"aborted"})");
  EXPECT_EQ(stats_.errors, 1u);
  EXPECT_EQ(stats_.latency, 0.0);
  EXPECT_TRUE(stats_.token_window.empty());  // no usage: no sample
}

TEST_F(UpdateTest, TokensSpeedAndCost) {
  struct Case {
    const char* pricing;  // the step start's payload
    const char* usage;
    uint64_t tokens;
    std::optional<double> cost;  // after the message, from no cost before
  };
  // A total counts only as an integer: 120.0 is passed over for the sum 1 + 2 + 3 + 4 = 10, while
  // 77 is taken as given. Negative, fractional and string counts add nothing, which leaves 4 in
  // the third row. The last row's sum stops at the largest 64-bit value instead of wrapping. With
  // pricing unknown only a positive cost is recorded; with pricing true a zero counts too, and
  // with false none does.
  const Case cases[] = {
      {"{}", R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":120.0})", 10,
       std::nullopt},
      {"{}", R"({"input":1,"output":2,"totalTokens":77})", 77, std::nullopt},
      {"{}", R"({"input":-1,"output":2.5,"cacheRead":"3","cacheWrite":4})", 4, std::nullopt},
      {"{}", "null", 0, std::nullopt},
      {"{}", R"({"cost":{"total":0}})", 0, std::nullopt},
      {"{}", R"({"cost":{"total":0.5}})", 0, 0.5},
      {"{}", R"({"cost":{"total":-0.5}})", 0, std::nullopt},
      {"{}", R"({"cost":{"total":"0.5"}})", 0, std::nullopt},
      {R"({"pricingAvailable":false})", R"({"cost":{"total":0.5}})", 0, std::nullopt},
      {R"({"pricingAvailable":true})", R"({"cost":{"total":0}})", 0, 0.0},
      {R"({"pricingAvailable":true})", R"({"cost":{"total":2}})", 0, 2.0},
      {R"({"pricingAvailable":"yes"})", R"({"cost":{"total":-0.0}})", 0, std::nullopt},
      {"{}", R"({"input":18446744073709551615,"output":18446744073709551615})",
       18446744073709551615ull, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    // A fresh state per row means that no cost or sample carries over from the row before.
    stats_ = RunStats{};
    event(12, c.pricing);
    now_ += seconds(2);
    const std::string message = std::string(R"({"role":"assistant","usage":)") + c.usage + "}";
    event(23, message.c_str());
    // Every row has a usage field, and even a null one leaves a sample, with 0 tokens. Only a
    // message without the field adds none.
    ASSERT_EQ(stats_.token_window.size(), 1u);
    EXPECT_EQ(stats_.token_window.back().tokens, c.tokens);
    EXPECT_EQ(stats_.cost, c.cost);
  }
  // Pricing unknown: a first positive cost switches it on, then zeros add too.
  stats_ = RunStats{};
  event(12);
  event(23, R"({"role":"assistant","usage":{"cost":{"total":1.5}}})");
  EXPECT_EQ(stats_.pricing, TriState::Yes);
  // A step start that does not mention pricing sets it back to unknown but keeps the cost
  // collected so far.
  event(12, R"({"other":1})");
  EXPECT_EQ(stats_.pricing, TriState::Unknown);
  EXPECT_EQ(stats_.cost, 1.5);
  // Latency 0 keeps the earlier speed.
  stats_.speed = 7.0;
  // The clock has not moved since the step start, so there is no time to divide the 100 tokens by.
  event(23, R"({"role":"assistant","usage":{"output":100}})");
  EXPECT_EQ(stats_.speed, 7.0);
}

TEST_F(UpdateTest, SessionSwitchKeepsOnlyTheMonitorSwitch) {
  event(16);
  event(12, R"({"pricingAvailable":true})");
  // These fields get values other than their defaults so that the checks below can tell a reset
  // from a field that was never touched.
  stats_.monitor_on = true;
  stats_.last_update_text = "x";
  stats_.shown_state = Shown::Shown;
  stats_.highlight_support = TriState::No;
  event(2);
  EXPECT_TRUE(stats_.monitor_on);
  EXPECT_EQ(stats_.rounds, 0u);
  EXPECT_EQ(stats_.steps, 0u);
  EXPECT_FALSE(stats_.cost);
  EXPECT_FALSE(stats_.request_start);
  EXPECT_FALSE(stats_.last_update_text);
  EXPECT_EQ(stats_.shown_state, Shown::Unknown);
  // Going back to unknown is what lets a new session try highlights again after an earlier
  // refusal.
  EXPECT_EQ(stats_.highlight_support, TriState::Unknown);
  EXPECT_EQ(stats_.pricing, TriState::Unknown);
}

TEST_F(UpdateTest, TheMonitorKey) {
  struct Case {
    const char* payload;
    uint32_t result;
    bool flips;
  };
  // The result tells whether the key was matched, the flag whether the monitor switched. Repeat
  // and release are matched without switching, so holding the key does not make it flicker. An
  // unknown or missing kind, another letter case or a modifier that is true gives 0. The string
  // "true" is not a boolean, so that modifier counts as not pressed.
  const Case cases[] = {
      {R"({"type":"key","key":"f8","kind":"press"})", 3, true},
      {R"({"type":"key","key":"f8","kind":"repeat"})", 3, false},
      {R"({"type":"key","key":"f8","kind":"release"})", 3, false},
      {R"({"type":"key","key":"f8","kind":"hold"})", 0, false},
      {R"({"type":"key","key":"f8"})", 0, false},
      {R"({"type":"key","key":"F8","kind":"press"})", 0, false},
      {R"({"type":"key","key":"f8","kind":"press","shift":true})", 0, false},
      {R"({"type":"key","key":"f8","kind":"press","ctrl":true})", 0, false},
      {R"({"type":"key","key":"f8","kind":"press","alt":true})", 0, false},
      {R"({"type":"key","key":"f8","kind":"press","shift":"true","ctrl":false})", 3, true},
      {R"({"type":"keyboard","key":"f8","kind":"press"})", 0, false},
      {"null", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The switch carries over between rows, so each row is compared with the state just before it,
    // not with a fixed value.
    const bool before = stats_.monitor_on;
    EXPECT_EQ(match_monitor_key(stats_, *json::parse(c.payload)), c.result);
    EXPECT_EQ(stats_.monitor_on != before, c.flips);
  }
}

TEST(EventAccessors, TextOfKeyAndMessageEvents) {
  const std::string key = "f8\xFF";
  const abi::HostEvent key_event{32, {key.data(), key.size()}, {}, {}};
  // The invalid byte comes back as the three-byte UTF-8 replacement character, so the reader gets
  // valid text.
  EXPECT_EQ(sdk::event_text_other(&key_event), "f8\xEF\xBF\xBD");
  EXPECT_FALSE(sdk::event_text(&key_event));
  // A null pointer with length 0 is an empty text, which differs from an event kind that has no
  // text.
  const abi::HostEvent empty{21, {nullptr, 0}, {}, {}};
  EXPECT_EQ(sdk::event_text(&empty), std::optional<std::string>(""));
  // These kinds have no text through either accessor, even though the event carries bytes.
  for (uint32_t kind : {8u, 24u, 37u}) {
    const abi::HostEvent other{kind, {key.data(), key.size()}, {}, {}};
    EXPECT_FALSE(sdk::event_text(&other)) << kind;
    EXPECT_FALSE(sdk::event_text_other(&other)) << kind;
  }
  // Step starts go with key events here: only event_text_other reads them, just as only event_text
  // read kind 21 above.
  const abi::HostEvent step{12, {key.data(), key.size()}, {}, {}};
  EXPECT_TRUE(sdk::event_text_other(&step));
  EXPECT_FALSE(sdk::event_text(&step));
}

}  // namespace
}  // namespace qel::stats
