// Stream requests through the real entry against the scripted server: the
// events the host hears and the final message, refused requests, missing
// keys, every way a request is cut short, and the lifecycle of a context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "provider_fixture.hpp"

namespace qel::providers::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using StreamTest = ProviderTest;

// Works on its own by-value copy, so the caller's options stay as they were. An apiKey already
// present is overwritten, and without an argument the result holds the key alone.
Value keyed(Value options = Value::object()) {
  options["apiKey"] = "sk-test";
  return options;
}

// Long enough to go out as a delta at once.
const std::string kFirst(64, 'x');

// A stream that sends one text chunk and then stays quiet.
Value stalled_answer() {
  // There is no finish chunk and no [DONE], so a test using this answer has to end the stream
  // itself: by probe, callback, shutdown or destroy.
  return sse_answer({text_chunk(kFirst)}, 0, "stall");
}

// Keeps the order of arrival. A body that doesn't parse becomes a default Value instead of being
// dropped, so index i here still belongs to request i of the server.
std::vector<Value> recorded_bodies(const ScriptedServer& server) {
  std::vector<Value> out;
  for (const auto& request : server.requests()) {
    auto body = json::parse(request["body"].get<std::string>());
    out.push_back(body.ok() ? std::move(*body) : Value());
  }
  return out;
}

// The name must be given in lower case, because only the recorded names are lowered: a recorded
// "X-Extra" is found as "x-extra", while asking for "X-Extra" gives "<absent>". With duplicates
// the first one wins.
std::string header(const Value& recorded, std::string_view name) {
  for (const auto& pair : recorded["headers"]) {
    std::string present = pair[0];
    // The cast to unsigned char comes first because tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    for (char& c : present) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (present == name) return pair[1];
  }
  // A visible marker rather than an empty string, so a header that was never sent can't be
  // mistaken for one sent empty.
  return "<absent>";
}

TEST_F(StreamTest, TextAnswerReachesTheHostEventByEventAndEndsInTheFinalMessage) {
  ASSERT_EQ(load(), 0u);
  script({sse_answer(
      {text_chunk("Hel"), text_chunk("lo"), finish_chunk("stop"), sse_event("[DONE]")}, 50)});
  const StreamOutcome outcome = stream("deepseek", request("deepseek", keyed()));
  ASSERT_EQ(outcome.result, 0);
  const Value message = final_of(outcome);
  EXPECT_EQ(message["role"], "assistant");
  EXPECT_EQ(message["stopReason"], "stop");
  EXPECT_EQ(message["content"], Value::array({{{"type", "text"}, {"text", "Hello"}}}));
  EXPECT_EQ(message["provider"], "deepseek");
  EXPECT_EQ(message["model"], "deepseek-v4-pro");
  const auto types = types_of(outcome);
  // Fatal on failure, since the lines below index into the list and a shorter one would be read
  // out of range.
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types.front(), "start");
  EXPECT_EQ(types[1], "text_start");
  EXPECT_EQ(types.back(), "text_end");
  // The host learns of the end from the final message, so no event may announce it a second time.
  for (const auto& type : types) EXPECT_NE(type, "done");
  // Later deltas on the same block only carry their few characters.
  std::vector<Value> deltas;
  for (const auto& text : outcome.events) {
    Value event = *json::parse(text);
    if (event["type"] == "text_delta") deltas.push_back(event);
  }
  // The chunks "Hel" and "lo" have to arrive as two deltas, not merged into one, even though the
  // final message joins them to "Hello".
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_TRUE(deltas[0].contains("partial"));
  // Comparing the written text pins the key order as well, and shows that "partial", which the
  // first delta has, is gone from the second.
  EXPECT_EQ(json::write(deltas[1]), R"({"type":"text_delta","contentIndex":0,"delta":"lo"})");
}

// The arguments come in two fragments, {"pa and th":"a"}, which are valid JSON only when joined:
// {"path":"a"}. The second chunk repeats index 0 with an empty id and name, so it continues the
// open call and must not start another.
TEST_F(StreamTest, ToolCallEventsCarryTheCallAtTheTopLevel) {
  ASSERT_EQ(load(), 0u);
  script(
      {sse_answer({tool_chunk(0, "call-1", "read", R"({"pa)"), tool_chunk(0, "", "", R"(th":"a"})"),
                   finish_chunk("tool_calls"), sse_event("[DONE]")},
                  20)});
  const StreamOutcome outcome = stream("llama-cpp", request("llama-cpp"));
  ASSERT_EQ(outcome.result, 0);
  const Value message = final_of(outcome);
  EXPECT_EQ(message["stopReason"], "tooluse");
  ASSERT_EQ(message["content"].size(), 1u);
  EXPECT_EQ(message["content"][0]["name"], "read");
  EXPECT_EQ(message["content"][0]["arguments"], Value({{"path", "a"}}));
  // The checks in the loop run only for events that turn up. Without these two flags a stream with
  // no tool call events would pass unnoticed.
  bool saw_start = false;
  bool saw_end = false;
  for (const auto& text : outcome.events) {
    Value event = *json::parse(text);
    if (event["type"] == "toolcall_start") {
      saw_start = true;
      // Lifted from the call as the partial holds it when it opens.
      EXPECT_EQ(event["id"], event["partial"]["content"][0]["id"]);
      EXPECT_EQ(event["name"], event["partial"]["content"][0]["name"]);
      // Only the presence is checked here, because the arguments may still be incomplete when the
      // call opens. Their value is compared at the end event.
      EXPECT_TRUE(event.contains("arguments"));
    } else if (event["type"] == "toolcall_delta") {
      EXPECT_FALSE(event.contains("id"));
    } else if (event["type"] == "toolcall_end") {
      saw_end = true;
      EXPECT_EQ(event["id"], "call-1");
      EXPECT_EQ(event["arguments"], Value({{"path", "a"}}));
      std::vector<std::string> keys;
      for (const auto& [key, value] : event.items()) keys.push_back(key);
      // Comparing the whole list fixes the order too: the lifted id, name and arguments come after
      // the event's own keys, and an extra key would fail the test.
      EXPECT_EQ(keys, (std::vector<std::string>{"type", "contentIndex", "toolCall", "partial", "id",
                                                "name", "arguments"}));
    }
  }
  EXPECT_TRUE(saw_start);
  EXPECT_TRUE(saw_end);
}

TEST_F(StreamTest, UnreadableRequestsAnswerTwoAndInvalidBytesOne) {
  ASSERT_EQ(load(), 0u);
  const std::string good = json::write(request("proxy"));
  struct Case {
    std::string text;
    bool null_out;
    int32_t expected;
  };
  // The first case pairs a good request with a null out, so only the out pointer is at fault. The
  // others break the text: empty, cut off, an empty model, no model, trailing text. The last holds
  // the byte 0xff, which can't occur in UTF-8 and has its own code, 1.
  const Case cases[] = {
      {good, true, 2},
      {"", false, 2},
      {"{", false, 2},
      {R"({"model":{},"context":{"messages":[]},"options":{}})", false, 2},
      {R"({"context":{"messages":[]},"options":{}})", false, 2},
      {good + " x", false, 2},
      {"{\"model\":\"\xff\"}", false, 1},
  };
  for (const Case& c : cases) {
    StreamRequest call;
    call.request = c.text;
    call.null_out = c.null_out;
    auto outcome = providers_->stream("proxy", call);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->result, c.expected) << c.text;
    EXPECT_FALSE(outcome->out_written) << c.text;
    EXPECT_TRUE(outcome->events.empty()) << c.text;
  }
  // Checked once after the loop, this covers all the cases: a refused request must not reach the
  // server.
  EXPECT_TRUE(server_->requests().empty());
  // The process goes on, and so does the provider.
  script({done_answer({"ok"})});
  const Value after = final_of(stream("proxy", request("proxy")));
  EXPECT_EQ(after["stopReason"], "stop") << after;
}

// deepseek and openrouter need a key and answer with an error message without one. llama-cpp and
// proxy run without a key, but pass one on as a bearer token when it is given.
TEST_F(StreamTest, KeyRulesOfTheFourProviders) {
  ASSERT_EQ(load(), 0u);
  script({done_answer({"ok"})});
  // The type is spelled out so that the literals become strings. With auto, the + in the expected
  // message would try to add two char pointers and not compile.
  for (const std::string provider : {"deepseek", "openrouter"}) {
    const Value message = final_of(stream(provider, request(provider)));
    EXPECT_EQ(message["stopReason"], "error");
    EXPECT_EQ(message["errorMessage"], "No API key for provider: " + provider);
  }
  // The missing key has to be noticed before anything is sent.
  EXPECT_TRUE(server_->requests().empty());
  for (const std::string provider : {"llama-cpp", "proxy"}) {
    // Clearing the record for each provider keeps the indexes below valid: request 0 is the one
    // without a key, request 1 the one with it. The single scripted answer serves both.
    server_->reset();
    script({done_answer({"ok"})});
    EXPECT_EQ(final_of(stream(provider, request(provider)))["stopReason"], "stop");
    EXPECT_EQ(header(server_->requests()[0], "authorization"), "<absent>");
    EXPECT_EQ(final_of(stream(provider, request(provider, keyed())))["stopReason"], "stop");
    EXPECT_EQ(header(server_->requests()[1], "authorization"), "Bearer sk-test");
  }
}

TEST_F(StreamTest, EachProviderAdjustsWhatItSends) {
  ASSERT_EQ(load(), 0u);
  script({done_answer({"ok"})});

  // DeepSeek: its provider name, compat rules and thinking levels filled in
  // whatever the request said; the request's own entries win.
  const Value earlier = {
      {"role", "assistant"},
      {"content", Value::array({{{"type", "text"}, {"text", "before"}}})},
      {"api", "openai-completions"},
      {"provider", "deepseek"},
      {"model", "deepseek-v4-pro"},
      {"usage",
       {{"input", 0},
        {"output", 0},
        {"cacheRead", 0},
        {"cacheWrite", 0},
        {"totalTokens", 0},
        {"cost",
         {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}, {"total", 0}}}}},
      {"stopReason", "stop"},
      {"timestamp", 0}};
  // The request maps "high" to "medium" and says nothing about "max". So "high" must go out as
  // "medium", while "max" must still go out as "max" beside the request's own map.
  for (const std::string level : {"high", "max"}) {
    server_->reset();
    script({done_answer({"ok"})});
    Value deepseek = request("deepseek", keyed({{"reasoning", level}}));
    deepseek["model"]["provider"] = "elsewhere";
    // A reference, so that the two settings land in the request itself; on a copy they would be
    // lost. supportsStore is honoured and makes "store" appear in the body.
    // requiresReasoningContent is turned off here, yet the body is still expected to carry an
    // empty reasoning_content.
    Value& compat = deepseek["model"]["compat"]["openaiCompletions"];
    compat["requiresReasoningContent"] = false;
    compat["supportsStore"] = true;
    deepseek["model"]["thinkingLevelMap"] = {{"high", "medium"}};
    // Appended last, so that messages.back() in the sent body is this assistant message, the one
    // on which reasoning_content is checked.
    deepseek["context"]["messages"].push_back(earlier);
    const Value answered = final_of(stream("deepseek", deepseek));
    EXPECT_EQ(answered["provider"], "deepseek");
    const Value body = recorded_bodies(*server_).at(0);
    EXPECT_EQ(body["reasoning_effort"], level == "high" ? "medium" : "max");
    EXPECT_EQ(body["store"], false);  // sent only while supportsStore is true
    EXPECT_EQ(body["messages"].back()["reasoning_content"], "");
  }

  // OpenRouter: the two headers, unless present in any case.
  server_->reset();
  script({done_answer({"ok"})});
  (void)stream("openrouter", request("openrouter", keyed({{"headers", {{"x-title", "mine"}}}})));
  const Value sent = server_->requests().at(0);
  EXPECT_EQ(header(sent, "x-title"), "mine");
  // The request brought only x-title, so this one is filled in beside it: each header is decided
  // separately.
  EXPECT_EQ(header(sent, "http-referer"), "https://qel.dev");

  // Proxy: the request's headers and the service's own.
  server_->reset();
  script({done_answer({"ok"})});
  (void)stream("proxy", request("proxy", {{"headers", {{"X-Extra", "1"}}}}));
  EXPECT_EQ(header(server_->requests().at(0), "x-extra"), "1");
}

TEST_F(StreamTest, ModelWithoutBaseUrlFailsInTheFactory) {
  ASSERT_EQ(load(), 0u);
  for (const std::string provider : {"openrouter", "llama-cpp", "proxy"}) {
    // The key is supplied so that openrouter can't stop at the missing key first, which would hide
    // the failure meant here.
    Value body = request(provider, keyed());
    body["model"]["baseUrl"] = "";
    const StreamOutcome outcome = stream(provider, body);
    // The call itself succeeds. The failure travels inside the final message, unlike the
    // unreadable requests, which answer 1 or 2 and write nothing.
    ASSERT_EQ(outcome.result, 0);
    const Value message = final_of(outcome);
    EXPECT_EQ(message["stopReason"], "error") << provider;
    EXPECT_FALSE(message["errorMessage"].get<std::string>().empty()) << provider;
    EXPECT_EQ(message["content"], Value::array()) << provider;
    EXPECT_EQ(message["timestamp"], 0) << provider;
    EXPECT_TRUE(outcome.events.empty()) << provider;
  }
}

TEST_F(StreamTest, ProbeCancelsWithinTheTick) {
  ASSERT_EQ(load(), 0u);
  script({stalled_answer()});
  std::atomic<bool> cancel{false};
  Clock::time_point asked;
  StreamRequest call;
  call.on_event = [&](std::string_view text) {
    // Testing cancel as well keeps the time of the first delta. A later delta would otherwise move
    // the start forward and make the measured delay look shorter. The quotes in the search text
    // match the event type as JSON writes it.
    if (text.find("\"text_delta\"") != std::string::npos && !cancel) {
      asked = Clock::now();
      cancel = true;
    }
    return 0;
  };
  call.cancel_probe = [&] { return cancel ? 1 : 0; };
  // Text deltas go out 40 ms after their chunk at the latest; the stall
  // keeps the stream open long after that.
  const StreamOutcome outcome = stream("proxy", request("proxy"), call);
  const auto late = Clock::now() - asked;
  const Value message = final_of(outcome);
  EXPECT_EQ(message["stopReason"], "aborted");
  EXPECT_EQ(message["errorMessage"], "provider request was cancelled");
  // Text received before the cancel is kept in the aborted message.
  EXPECT_EQ(message["content"][0]["text"], kFirst);
  EXPECT_LT(late, 50ms);
}

TEST_F(StreamTest, ProbeCancellingAtOnceSendsNoEvent) {
  ASSERT_EQ(load(), 0u);
  script({stalled_answer()});
  StreamRequest call;
  // The probe asks for the cancel from its first call, so not even "start" may reach the host. The
  // final message must still name the model.
  call.cancel_probe = [] { return 1; };
  const StreamOutcome outcome = stream("llama-cpp", request("llama-cpp"), call);
  EXPECT_TRUE(outcome.events.empty());
  const Value message = final_of(outcome);
  EXPECT_EQ(message["stopReason"], "aborted");
  EXPECT_EQ(message["errorMessage"], "provider request was cancelled");
  EXPECT_EQ(message["content"], Value::array());
  EXPECT_EQ(message["model"], "local");
}

TEST_F(StreamTest, CallbackAbortKeepsThePartialOfItsEvent) {
  ASSERT_EQ(load(), 0u);
  struct Case {
    std::string stop_at;
    Value content;
  };
  const Case cases[] = {
      {"start", Value::array()},
      {"text_delta", Value::array({{{"type", "text"}, {"text", kFirst}}})},
  };
  for (const Case& c : cases) {
    server_->reset();
    script({stalled_answer()});
    StreamRequest call;
    call.on_event = [&](std::string_view text) {
      // The quotes around the name matter: "start" with both quotes isn't found in "text_start",
      // so the first case stops at the opening event only.
      return text.find("\"" + c.stop_at + "\"") != std::string::npos ? 1 : 0;
    };
    const auto started = Clock::now();
    const StreamOutcome outcome = stream("proxy", request("proxy"), call);
    EXPECT_LT(Clock::now() - started, 1s) << c.stop_at;
    const Value message = final_of(outcome);
    EXPECT_EQ(message["stopReason"], "aborted") << c.stop_at;
    // An abort by the callback leaves errorMessage out, whereas a cancel through the probe sets
    // it.
    EXPECT_FALSE(message.contains("errorMessage")) << c.stop_at;
    EXPECT_EQ(message["content"], c.content) << c.stop_at;
    // The refused event is the last one: nothing may be sent after the callback returned 1.
    EXPECT_EQ(types_of(outcome).back(), c.stop_at);
  }
}

TEST_F(StreamTest, ShutdownAbortsStreamsInFlightAndRefusesNewOnes) {
  ASSERT_EQ(load(), 0u);
  script({stalled_answer()});
  // Atomic because the runner thread sets it while the test thread polls it. Waiting for it makes
  // sure shutdown meets a stream already under way.
  std::atomic<bool> streaming{false};
  StreamOutcome outcome;
  std::thread runner([&] {
    StreamRequest call;
    call.on_event = [&](std::string_view) {
      streaming = true;
      return 0;
    };
    outcome = stream("proxy", request("proxy"), call);
  });
  while (!streaming) std::this_thread::sleep_for(1ms);
  const auto asked = Clock::now();
  ASSERT_TRUE(providers_->shutdown("proxy").ok());
  // The runner writes outcome without a lock, so it may be read only after this join.
  runner.join();
  // The stalled answer never ends by itself: only the abort ends this stream.
  EXPECT_LT(Clock::now() - asked, 1s);
  // The pump's own check or the stream's abort, whichever is first.
  EXPECT_EQ(final_of(outcome)["stopReason"], "aborted");

  // After shutdown the provider still answers, with result 0 and a complete error message, but
  // without events.
  const StreamOutcome refused = stream("proxy", request("proxy"));
  ASSERT_EQ(refused.result, 0);
  EXPECT_TRUE(refused.events.empty());
  const Value message = final_of(refused);
  // The full text is compared, which pins the key order and the number forms: token counts are
  // written as 0, costs as 0.0.
  EXPECT_EQ(json::write(message),
            R"({"role":"assistant","content":[],"api":"openai-completions","provider":"proxy",)"
            R"("model":"default","usage":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,)"
            R"("totalTokens":0,"cost":{"input":0.0,"output":0.0,"cacheRead":0.0,)"
            R"("cacheWrite":0.0,"total":0.0}},"stopReason":"error",)"
            R"("errorMessage":"provider is shutting down","timestamp":0})");
  // The other providers' contexts are their own.
  script({done_answer({"ok"})});
  EXPECT_EQ(final_of(stream("llama-cpp", request("llama-cpp")))["stopReason"], "stop");
}

TEST_F(StreamTest, DestroyWaitsForStreamsInFlight) {
  ASSERT_EQ(load(), 0u);
  script({stalled_answer()});
  constexpr int kStreams = 3;
  std::atomic<int> streaming{0};
  // Sized in advance, so each thread writes its own element and the vector never reallocates under
  // them.
  std::vector<StreamOutcome> outcomes(kStreams);
  std::vector<std::thread> runners;
  for (int i = 0; i < kStreams; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs.
    // What is captured by reference lives until the joins.
    runners.emplace_back([&, i] {
      StreamRequest call;
      bool counted = false;
      call.on_event = [&](std::string_view) {
        // Each stream counts once, at its first event. Counting every event would let a single
        // stream reach 3 before the others had started.
        if (!counted) ++streaming;
        counted = true;
        return 0;
      };
      outcomes[i] = stream("llama-cpp", request("llama-cpp"), call);
    });
  }
  while (streaming < kStreams) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(providers_->destroy("llama-cpp").ok());
  // Destroy returned: every stream has ended.
  for (auto& runner : runners) runner.join();
  for (const auto& outcome : outcomes) EXPECT_EQ(final_of(outcome)["stopReason"], "aborted");
  // After destroy the call itself fails, whereas after shutdown it still returned an outcome with
  // an error message.
  EXPECT_FALSE(providers_->stream("llama-cpp", StreamRequest{}).ok());
}

TEST_F(StreamTest, FirstFormHandlerSendsNoEvents) {
  HostOptions options;
  options.null_slots = {"register_provider_v2"};
  ASSERT_EQ(load(options), 0u);
  // Confirms that the missing v2 slot really led to a first-form registration. Otherwise the empty
  // event list below would prove nothing about that form.
  ASSERT_EQ(providers_->providers()[0].form, 1);
  script({done_answer({"Hi"})});
  const StreamOutcome outcome = stream("deepseek", request("deepseek", keyed()));
  ASSERT_EQ(outcome.result, 0);
  EXPECT_TRUE(outcome.events.empty());
  EXPECT_EQ(final_of(outcome)["content"][0]["text"], "Hi");
}

TEST_F(StreamTest, HandlerWithoutContextRunsItsOwnRuntime) {
  harness::TableOptions table;
  table.table_size = 120;
  ASSERT_EQ(load({}, table), 0u);
  // With the shorter table the provider is registered without a user pointer, which is the
  // condition this test depends on.
  ASSERT_EQ(providers_->providers()[2].user, nullptr);
  script({done_answer({"Hi"})});
  // No catalog on a 120-byte table: the request brings its own model.
  Value model = {{"id", "local"},
                 {"name", "L"},
                 {"api", "openai-completions"},
                 {"provider", "llama-cpp"},
                 {"baseUrl", server_->url("/v1")},
                 {"reasoning", false},
                 {"input", Value::array({"text"})},
                 {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
                 {"contextWindow", 0},
                 {"maxTokens", 0}};
  // The options are deliberately a string: this handler has to get through the request all the
  // same.
  Value body = {{"model", model}, {"context", user_context("hi")}, {"options", "not an object"}};
  // The second pass shows that one call leaves nothing behind that stops the next.
  for (int i = 0; i < 2; ++i) {
    const StreamOutcome outcome = stream("llama-cpp", body);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(final_of(outcome)["content"][0]["text"], "Hi");
  }
}

TEST_F(StreamTest, ConcurrentStreamsThroughOneContext) {
  ASSERT_EQ(load(), 0u);
  script({done_answer({"a", "b", "c"}, 5)});
  constexpr int kStreams = 8;
  std::vector<StreamOutcome> outcomes(kStreams);
  std::vector<std::thread> runners;
  for (int i = 0; i < kStreams; ++i) {
    runners.emplace_back([&, i] { outcomes[i] = stream("proxy", request("proxy")); });
  }
  for (auto& runner : runners) runner.join();
  for (const auto& outcome : outcomes) {
    // Each stream must collect its own three chunks in order. Chunks mixed up between streams
    // would give some other text than "abc".
    EXPECT_EQ(final_of(outcome)["content"][0]["text"], "abc");
    EXPECT_EQ(types_of(outcome).front(), "start");
  }
  // One request per stream: none repeated, none shared.
  EXPECT_EQ(server_->requests().size(), static_cast<size_t>(kStreams));
}

}  // namespace
}  // namespace qel::providers::testing
