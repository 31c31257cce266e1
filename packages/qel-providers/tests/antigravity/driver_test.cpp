// The stream task's limits, driven directly with short limits against a
// scripted server: the pre-response limit, its end at the first success
// status, and the host's abort while the head is held.
#include "antigravity/driver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "qel/ai/event_stream.hpp"
#include "qel/ai/stop_reason.hpp"
#include "qel/http/client.hpp"
#include "qel/http/loop.hpp"
#include "qel/http/testing/servers.hpp"
#include "qel/json/json.hpp"

namespace qel::providers::antigravity {
namespace {

using namespace std::chrono_literals;
using json::Value;

// Builds one server-sent event: a "data: " line with the JSON, then the blank line that ends the
// event. A null finish leaves finishReason out of the candidate, so the chunk does not mark the
// end of the answer.
std::string text_event(const char* text, const char* finish) {
  Value candidate = {{"content", {{"parts", Value::array({{{"text", text}}})}}}};
  if (finish) candidate["finishReason"] = finish;
  return "data: " + json::write(Value{{"candidates", Value::array({candidate})}}) + "\n\n";
}

TEST(StreamDriver, LimitsBeforeAndAfterTheResponseHead) {
  auto server = http::testing::ScriptedServer::start();
  ASSERT_TRUE(server);
  auto loop = http::Loop::create();
  ASSERT_TRUE(loop.ok());
  auto client = http::Client::create({});
  ASSERT_TRUE(client.ok());
  auto transport = std::make_shared<AntigravityTransport>();
  transport->client = *client;
  transport->userAgent = "test";

  struct Case {
    const char* name;
    Value attempt;
    std::chrono::milliseconds abort_after;  // 0: never
    ai::StopReason stop;
    std::string error;  // empty: done
  };
  // The 400 ms pause outlasts the 250 ms timing given below, so the second case can reach Stop
  // only if that limit no longer runs once the success head has arrived.
  const Value pieces = Value::array({{{"data", text_event("a", nullptr)}},
                                     {{"data", text_event("b", "STOP")}, {"pause_ms", 400}}});
  // The cancel at 100 ms in the last case comes before the 250 ms timing can run out, so the
  // expected outcome is Aborted and not the limit's error.
  const std::vector<Case> cases = {
      {"head held past the limit",
       {{"status", 200}, {"head_delay_ms", 2000}, {"framing", "chunked"}, {"pieces", pieces}},
       0ms,
       ai::StopReason::Error,
       std::string(kPreResponseLimit)},
      {"limit off after a success status",
       {{"status", 200}, {"head_delay_ms", 50}, {"framing", "chunked"}, {"pieces", pieces}},
       0ms,
       ai::StopReason::Stop,
       ""},
      {"abort while the head is held",
       {{"status", 200}, {"head_delay_ms", 2000}, {"framing", "chunked"}, {"pieces", pieces}},
       100ms,
       ai::StopReason::Aborted,
       std::string(kOperationAborted)},
  };
  for (const Case& c : cases) {
    server->reset();
    server->script("/v1internal:streamGenerateContent", Value::array({c.attempt}));
    auto [sender, stream] = ai::new_event_stream();
    http::CancelToken abort;
    StreamTaskInputs inputs{
        std::move(sender),
        StreamConfig{server->url(""), 5000ms, transport},
        Value{{"id", "antigravity-gemini-3.5-flash"},
              {"api", "google-generative-ai"},
              {"provider", "antigravity"}},
        Value{
            {"messages", Value::array({{{"role", "user"}, {"content", "hi"}, {"timestamp", 0}}})}},
        Value{{"apiKey", "tok|proj-0000000042"},
              {"reasoning", nullptr},
              {"maxTokens", nullptr},
              {"sessionId", nullptr}},
        abort,
        DriverTimings{250ms, 1000ms}};
    const auto begun = std::chrono::steady_clock::now();
    // This call must return while the task is still running: the same thread sleeps and cancels
    // afterwards, and the cancel has to find the head still held.
    run_stream_task(**loop, std::move(inputs));
    if (c.abort_after > 0ms) {
      std::this_thread::sleep_for(c.abort_after);
      abort.cancel();
    }
    // A failed or aborted run still yields a message, so ok() is expected in all three cases and
    // the outcome is read from stopReason and errorMessage.
    auto message = stream.final_message();
    ASSERT_TRUE(message.ok()) << c.name << ": " << message.error();
    EXPECT_EQ(message->stopReason, c.stop) << c.name;
    EXPECT_EQ(message->errorMessage.value_or(""), c.error) << c.name;
    // The bound lies below the 2000 ms head delay, so a task that simply waited for the held head
    // would fail here. The successful case needs about 450 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms) << c.name;
  }
}

}  // namespace
}  // namespace qel::providers::antigravity
