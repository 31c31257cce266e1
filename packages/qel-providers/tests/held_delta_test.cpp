// A thinking or tool-call delta too small to go out at once, followed by a
// long pause of the server, through the plug-in's real entry: the host
// hears it within the 40 ms rule's reach, not when the next piece comes,
// and an abort during the pause keeps it in the final message.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "provider_fixture.hpp"

namespace qel::providers::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPauseMs = 1000;

std::string thought_chunk(std::string_view text) {
  return sse_event(json::write(
      Value{{"choices", Value::array({{{"delta", {{"reasoning_content", std::string(text)}}}}})}}));
}

struct PauseCase {
  const char* name;
  std::string first;  // the small piece, sent at once
  std::string rest;   // the answer's other chunks, sent after the pause
  const char* delta;  // the event type the first piece goes out as
  std::string held;   // that event's delta
  Value content;      // the final message's first block after an abort
  Value whole;        // the same after the whole answer
};

std::vector<PauseCase> pause_cases() {
  return {
      {"thinking",
       thought_chunk("Let me see"),
       thought_chunk(", done.") + text_chunk("ok"),
       "thinking_delta",
       "Let me see",
       {{"type", "thinking"}, {"thinking", "Let me see"}},
       {{"type", "thinking"}, {"thinking", "Let me see, done."}}},
      {"tool call",
       tool_chunk(0, "call-1", "read", "{\"path\":\"a.txt\""),
       tool_chunk(0, "", "", ",\"line\":3}"),
       "toolcall_delta",
       "{\"path\":\"a.txt\"",
       {{"type", "toolCall"},
        {"id", "call-1"},
        {"name", "read"},
        {"arguments", {{"path", "a.txt"}}}},
       {{"type", "toolCall"},
        {"id", "call-1"},
        {"name", "read"},
        {"arguments", {{"path", "a.txt"}, {"line", 3}}}}},
  };
}

Value paused_answer(const PauseCase& c) {
  Value answer = sse_answer({c.first, c.rest + finish_chunk("stop") + sse_event("[DONE]")});
  answer["pieces"][1]["pause_ms"] = kPauseMs;
  return answer;
}

class HeldDeltaTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    ASSERT_EQ(load(), 0u);
  }
};

TEST_F(HeldDeltaTest, ASmallDeltaGoesOutDuringThePause) {
  for (const PauseCase& c : pause_cases()) {
    server_->reset();
    script({paused_answer(c)});
    std::optional<Clock::time_point> started;
    std::optional<Clock::time_point> heard;
    StreamRequest call;
    call.on_event = [&](std::string_view text) {
      auto event = json::parse(text);
      if (!event.ok()) return 0;
      if ((*event)["type"] == "start") started = Clock::now();
      if ((*event)["type"] == c.delta && !heard) {
        heard = Clock::now();
        EXPECT_EQ((*event)["delta"], c.held) << c.name;
      }
      return 0;
    };
    const StreamOutcome outcome = stream("proxy", request("proxy"), call);
    const auto ended = Clock::now();
    ASSERT_TRUE(started && heard) << c.name;
    // The first piece follows the head at once; the next one waits a second.
    EXPECT_LT(*heard - *started, 500ms) << c.name;
    EXPECT_GT(ended - *heard, 300ms) << c.name;
    const Value message = final_of(outcome);
    EXPECT_EQ(message["stopReason"], "stop") << c.name;
    EXPECT_EQ(message["content"][0], c.whole) << c.name;
  }
}

TEST_F(HeldDeltaTest, AnAbortDuringThePauseKeepsWhatCame) {
  for (const PauseCase& c : pause_cases()) {
    server_->reset();
    script({paused_answer(c)});
    std::atomic<bool> started{false};
    std::atomic<Clock::rep> started_at{0};
    StreamRequest call;
    call.on_event = [&](std::string_view text) {
      if (!started && text.find("\"start\"") != std::string::npos) {
        started_at = Clock::now().time_since_epoch().count();
        started = true;
      }
      return 0;
    };
    // Long after the delta is due, well before the pause ends.
    call.cancel_probe = [&] {
      if (!started) return 0;
      const Clock::time_point at{Clock::duration(started_at.load())};
      return Clock::now() - at > 300ms ? 1 : 0;
    };
    const StreamOutcome outcome = stream("proxy", request("proxy"), call);
    const Value message = final_of(outcome);
    EXPECT_EQ(message["stopReason"], "aborted") << c.name;
    EXPECT_EQ(message["content"], Value::array({c.content})) << c.name;
  }
}

}  // namespace
}  // namespace qel::providers::testing
