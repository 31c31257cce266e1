// Antigravity streams through the plug-in's real entry, against a scripted
// Cloud Code server on 127.0.0.1: the events and final message of every
// ending, the request that was sent, what never reaches the network, and
// the state streams share (project discovery, the session's execution id).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "antigravity_fixture.hpp"
#include "long_answer.hpp"

namespace qel::providers::testing {
namespace {

// The path alone is the key that answers are scripted under and that recorded requests are matched
// by. The query is recorded apart from it, which is why the envelope test checks "alt=sse"
// separately.
constexpr std::string_view kGenerate = "/v1internal:streamGenerateContent";
constexpr const char* kLoadCodeAssist = "/v1internal:loadCodeAssist";

// Builds one server-sent event holding one candidate inside the "response" wrapper. An empty
// `finish` or a null `usage` leaves its key out entirely rather than sending an empty one, so a
// chunk made with the defaults does not end the answer.
std::string gemini_chunk(const Value& parts, std::string_view finish = "",
                         const Value& usage = Value()) {
  Value candidate = {{"content", {{"role", "model"}, {"parts", parts}}}};
  if (!finish.empty()) candidate["finishReason"] = std::string(finish);
  Value response = {{"candidates", Value::array({candidate})}};
  if (!usage.is_null()) response["usageMetadata"] = usage;
  return sse_event(json::write(Value{{"response", response}, {"traceId", "t"}}));
}
std::string text_part(std::string_view text, std::string_view finish = "") {
  return gemini_chunk(Value::array({{{"text", std::string(text)}}}), finish);
}

// Each string is one piece of the answer and may hold several events. `pause_ms` spaces the pieces
// out in time, as the idle limit case needs.
Value answer(const std::vector<std::string>& pieces, int pause_ms = 0) {
  return sse_answer(pieces, pause_ms);
}

class AntigravityStreamTest : public AntigravityTest {
 protected:
  // The fixture's SetUp runs first, so the origin settings are in the environment and the servers
  // are cleared by the time the plug-in is loaded.
  void SetUp() override {
    AntigravityTest::SetUp();
    ASSERT_EQ(load(), 0u);
  }

  // Points the catalog model at the suite's own server, so discovery and generate calls both land
  // on `server_` rather than on `daily_` or `production_`. The base URL ends in a slash, yet
  // requests are recorded with a single leading slash. Tests may change the returned model again
  // before they stream.
  Value ag_request(Value options) {
    Value model = catalog_model(*providers_, "antigravity");
    model["baseUrl"] = server_->url("/");
    return {{"model", std::move(model)},
            {"context", user_context("hello")},
            {"options", std::move(options)}};
  }

  // Keeps only exact path matches, because token, discovery and generate requests share this
  // server. The count runs from the last `reset()`, so a test that loops over cases resets the
  // server in each round.
  std::vector<Value> sent(std::string_view path = kGenerate) {
    std::vector<Value> out;
    for (const Value& request : server_->requests()) {
      if (request["path"] == path) out.push_back(request);
    }
    return out;
  }

  // The key is an access token, optionally followed by a bar and a project id: "tok-1|proj-1"
  // sends the token as the bearer and puts "proj-1" in the body, while a key with no bar makes the
  // stream look its project up. A key already in `extra` is overwritten; other options are kept.
  static Value with_key(std::string key, Value extra = Value::object()) {
    extra["apiKey"] = std::move(key);
    return extra;
  }

  // The parsed body of a recorded request.
  static Value body_of(const Value& request) {
    auto body = json::parse(request["body"].get<std::string>());
    // A body that does not parse fails the test here but still yields an empty object, so the
    // caller's lookups compare unequal instead of stopping the run.
    EXPECT_TRUE(body.ok()) << request["body"];
    return body.ok() ? std::move(*body) : Value::object();
  }

  // Signs in by a token refresh, so the plug-in knows the refresh string of
  // `access`: streams with that access token then share their discovery
  // under its key.
  void sign_in_by_refresh(const std::string& refresh_token, const std::string& access) {
    server_->script("/token", Value::array({json_answer({{"access_token", access}})}));
    // The old access token differs from the scripted one, so the reply can carry `access` only if
    // it was taken from the token answer.
    auto [reply, result] = refresh(refresh_token, "old-" + access);
    // ASSERT macros return from the function they stand in, so this helper must return void, and a
    // failure here does not by itself end the calling test.
    ASSERT_EQ(result, 0u) << reply;
    ASSERT_EQ(reply["payload"]["access"], access) << reply;
  }
};

TEST_F(AntigravityStreamTest, StreamsTextAndSendsTheEnvelope) {
  // The first chunk has no finish reason and the second has STOP, so the two chunks give two
  // deltas of one block, joined as "Hello" in the final message.
  server_->script(kGenerate, Value::array({answer({text_part("Hel"), text_part("lo", "STOP")})}));
  const StreamOutcome outcome = stream("antigravity", ag_request(with_key("tok-1|proj-1")));
  // The list has no closing event; how the stream ended is read from the final message.
  EXPECT_EQ(types_of(outcome), (std::vector<std::string>{"start", "text_start", "text_delta",
                                                         "text_delta", "text_end"}));
  const Value final_message = final_of(outcome);
  EXPECT_EQ(final_message["stopReason"], "stop");
  EXPECT_EQ(final_message["content"][0]["text"], "Hello");

  const std::vector<Value> requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["query"], "alt=sse");
  const Value& headers = requests[0]["headers"];
  // Names are compared in lower case because the recording keeps the spelling the client sent. An
  // absent header gives a text that equals no expected value, so the failure message shows what
  // was missing.
  const auto header = [&](std::string_view name) -> std::string {
    for (const Value& pair : headers) {
      std::string key = pair[0].get<std::string>();
      // The cast matters: `tolower` is undefined for a negative `char`.
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) return pair[1].get<std::string>();
    }
    return "<missing>";
  };
  EXPECT_EQ(header("authorization"), "Bearer tok-1");
  EXPECT_EQ(header("content-type"), "application/json");
  // Only the head is compared; what follows "os_type=" is left open.
  EXPECT_TRUE(header("user-agent").starts_with("antigravity/cli/1.3.5 (aidev_client; os_type="));
  auto body = json::parse(requests[0]["body"].get<std::string>());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["project"], "proj-1");
  EXPECT_EQ((*body)["userAgent"], "antigravity");
  EXPECT_EQ((*body)["requestType"], "agent");
}

TEST_F(AntigravityStreamTest, EveryFailureIsOneErrorEvent) {
  struct Case {
    const char* name;
    Value options;
    Value attempt;  // null: nothing is scripted
    std::string error;
    // Whether the generate request must have reached the server; false for failures found before
    // sending.
    bool sent;
  };
  // In the 429 row the server echoes the whole key: the token becomes "[credential]" and the short
  // project id is masked completely, leaving "[credential]|****". An empty failure body still
  // leaves the space after the status in the message. The idle row allows 300 ms of silence
  // against pieces 700 ms apart, so the second piece, which holds the finish, comes too late.
  const std::vector<Case> cases = {
      {"no key", Value::object(), Value(), "Missing Antigravity OAuth access token", false},
      {"key starting with a bar", with_key("|proj-0000000042"), Value(),
       "Missing Antigravity OAuth access token", false},
      {"failure status with the key echoed",
       with_key("tok-9|proj-1"),
       {{"status", 429}, {"body", "quota exhausted for tok-9|proj-1"}},
       "Antigravity request failed: HTTP 429 quota exhausted for [credential]|****",
       true},
      {"failure status with an empty body",
       with_key("tok|proj-0000000042"),
       {{"status", 500}, {"body", ""}},
       "Antigravity request failed: HTTP 500 ",
       true},
      {"failure body in UTF-16",
       with_key("tok|proj-0000000042"),
       {{"status", 400}, {"pieces", Value::array({{{"hex", "fffe4f004b00"}}})}},
       "Antigravity request failed: HTTP 400 OK",
       true},
      {"no finish reason", with_key("tok|proj-0000000042"), answer({text_part("partial")}),
       "Antigravity stream ended without a terminal candidate response", true},
      {"finish without content", with_key("tok|proj-0000000042"),
       answer({gemini_chunk(Value::array(), "STOP")}),
       "Antigravity returned an empty response (STOP)", true},
      {"stream error chunk", with_key("tok|proj-0000000042"),
       answer({sse_event(R"({"error":{"code":503,"message":"busy"}})")}),
       "Antigravity stream error (code 503): busy", true},
      {"idle limit", with_key("tok|proj-0000000042", {{"streamIdleTimeoutMs", 300}}),
       answer({text_part("a"), text_part("b", "STOP")}, 700),
       "Antigravity stream stopped sending data before the idle time limit. Try again later.",
       true},
  };
  for (const Case& c : cases) {
    // Clears both the answers and the recorded requests of the previous case, so the count below
    // belongs to this case alone.
    server_->reset();
    if (!c.attempt.is_null()) server_->script(kGenerate, Value::array({c.attempt}));
    const StreamOutcome outcome = stream("antigravity", ag_request(c.options));
    const std::vector<std::string> types = types_of(outcome);
    // Must be fatal, because `front()` on an empty vector is undefined.
    ASSERT_FALSE(types.empty()) << c.name;
    // The start event comes even when the key is missing and nothing is sent.
    EXPECT_EQ(types.front(), "start") << c.name;
    const Value final_message = final_of(outcome);
    EXPECT_EQ(final_message["stopReason"], "error") << c.name;
    EXPECT_EQ(final_message["errorMessage"], c.error) << c.name;
    EXPECT_EQ(sent().size(), c.sent ? 1u : 0u) << c.name;
  }
}

// A failure status whose body goes on and on keeps its first 1 MiB: the
// error says why, and the host does not hold what the server sends.
TEST_F(AntigravityStreamTest, AFailureBodyIsKeptToItsFirstMebibyte) {
  // Sent 1024 times, this block makes a 64 MiB body, of which 1 MiB may be kept.
  const std::string block(64 * 1024, 'x');
  server_->script(kGenerate,
                  Value::array({{{"status", 503},
                                 {"pieces", Value::array({{{"data", block}, {"count", 1024}}})}}}));
  const StreamOutcome outcome = stream("antigravity", ag_request(with_key("tok|proj-0000000042")));
  const Value final_message = final_of(outcome);
  EXPECT_EQ(final_message["stopReason"], "error");
  const std::string error = final_message["errorMessage"].get<std::string>();
  const std::string head = "Antigravity request failed: HTTP 503 ";
  // Only the first 200 characters are printed on failure, since the text is expected to be over a
  // mebibyte long.
  ASSERT_TRUE(error.starts_with(head)) << error.substr(0, 200);
  // Exactly 1,048,576 bytes follow the fixed head, and the next check finds nothing but the body's
  // own letters there, so no note about the cut is added.
  EXPECT_EQ(error.size(), head.size() + 1024 * 1024);
  EXPECT_EQ(error.find_first_not_of('x', head.size()), std::string::npos);
}

// The refresh string remembered for a bare access token travels with the
// project discovery; a failure body that echoes it, or the token at its
// head, shows neither. Project ids inside it are masked, not hidden.
TEST_F(AntigravityStreamTest, ErrorTextsHideTheRefreshStringOfTheToken) {
  // `refresh` is the string signed in with and echoed whole, `token` is its part before the first
  // bar, echoed a second time, and `shown` is what must remain of both.
  struct Case {
    const char* refresh;
    const char* token;
    std::string shown;
  };
  // In the third row "proj-aaaa1111" keeps its first and last four characters and becomes
  // "proj****1111", and "managed-bbbb2222" becomes "mana****2222" in the same way. In the second
  // row the trailing bar disappears together with the token, so no empty project is shown.
  const std::vector<Case> cases = {
      {"rt-alpha-0001", "rt-alpha-0001", "[credential] (token [credential])"},
      {"rt-bravo-0002|", "rt-bravo-0002", "[credential] (token [credential])"},
      {"rt-charlie-0003|proj-aaaa1111|managed-bbbb2222", "rt-charlie-0003",
       "[credential]|proj****1111|mana****2222 (token [credential])"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refresh);
    server_->reset();
    // A new access token for each case keeps what the plug-in remembers for one from serving the
    // next; resetting the server does not clear the plug-in's memory.
    const std::string access = "at-echo-" + std::to_string(++n);
    server_->script("/token", Value::array({json_answer({{"access_token", access}})}));
    auto [reply, result] = refresh(c.refresh, "old-" + access);
    ASSERT_EQ(result, 0u) << reply;
    // The token answer brings no new refresh string, so the one passed in must come back
    // unchanged, bars included.
    ASSERT_EQ(reply["payload"]["refresh"], c.refresh) << reply;
    // The stream's key carries no project, so discovery has to be answered before the generate
    // call can fail with the echoed text.
    server_->script(kLoadCodeAssist,
                    Value::array({json_answer({{"cloudaicompanionProject", "echo-proj-0042"}})}));
    server_->script(kGenerate,
                    Value::array({text_answer(400, std::string("bad refresh ") + c.refresh +
                                                       " (token " + c.token + ")")}));
    const Value final_message = final_of(stream("antigravity", ag_request(with_key(access))));
    EXPECT_EQ(final_message["errorMessage"],
              "Antigravity request failed: HTTP 400 bad refresh " + c.shown);
    // The 400 is final: the request is not sent a second time.
    EXPECT_EQ(sent().size(), 1u);
  }
}

// A service origin setting that cannot be used ends the stream with its
// text before anything is sent, wherever the stream would have gone.
TEST_F(AntigravityStreamTest, AnUnusableOriginSettingFailsTheStreamUnsent) {
  struct Case {
    const char* setting;
    std::string value;
  };
  // Each value breaks the origin rule in its own way: plain http off loopback, a path, a user
  // part, a scheme that is neither http nor https, or a query. The OAuth and user-info settings
  // are included although a stream's generate call does not go there, because one bad setting
  // stops every stream.
  const std::vector<Case> cases = {
      {"QEL_ANTIGRAVITY_DAILY_ORIGIN", "http://daily.example"},
      {"QEL_ANTIGRAVITY_DAILY_ORIGIN", daily_->url("/v1internal")},
      {"QEL_ANTIGRAVITY_PRODUCTION_ORIGIN", "https://user@cloudcode.example"},
      {"QEL_ANTIGRAVITY_PRODUCTION_ORIGIN", "ftp://127.0.0.1"},
      {"QEL_ANTIGRAVITY_OAUTH_ORIGIN", "http://oauth.example"},
      {"QEL_ANTIGRAVITY_USERINFO_ORIGIN", server_->url("/?alt=json")},
  };
  // The catalog model's own base URL (the generate call goes to the daily
  // origin) and a base URL of the request's own.
  const Value bases[] = {catalog_model(*providers_, "antigravity")["baseUrl"],
                         Value(server_->url("/"))};
  for (const Case& c : cases) {
    for (const Value& base : bases) {
      SCOPED_TRACE(std::string(c.setting) + "=" + c.value + ", base " + base.dump());
      server_->reset();
      daily_->reset();
      production_->reset();
      // All three servers could answer the whole exchange, so a stream that skipped the check
      // would end with "stop" and leave a recorded request, wherever it went.
      for (ScriptedServer* service : {server_, daily_, production_}) {
        service->script(kLoadCodeAssist,
                        Value::array({json_answer({{"cloudaicompanionProject", "p-1"}})}));
        service->script(kGenerate, Value::array({answer({text_part("hi", "STOP")})}));
      }
      const char* before = std::getenv(c.setting);
      // Copied before `setenv`, which may invalidate the pointer that `getenv` returned.
      const std::string kept = before ? before : "";
      setenv(c.setting, c.value.c_str(), 1);
      Value request = ag_request(with_key("tok-settings"));
      request["model"]["baseUrl"] = base;
      const StreamOutcome outcome = stream("antigravity", request);
      // Put back before any expectation runs, so the next round starts from the setting that SetUp
      // made.
      setenv(c.setting, kept.c_str(), 1);

      // The stream starts before the settings are checked, so the refusal arrives as an error
      // ending after "start" and not as a failed call.
      EXPECT_EQ(types_of(outcome), std::vector<std::string>{"start"});
      const Value final_message = final_of(outcome);
      EXPECT_EQ(final_message["stopReason"], "error");
      EXPECT_EQ(final_message["errorMessage"],
                "Antigravity setting " + std::string(c.setting) +
                    " is not a usable origin (https, or http on loopback)");
      for (ScriptedServer* service : {server_, daily_, production_}) {
        EXPECT_TRUE(service->requests().empty()) << service->url("");
      }
    }
  }
}

TEST_F(AntigravityStreamTest, KeepsTheTextOfAnUnfinishedAnswer) {
  // With no finish reason this stream ends in an error, but the text received up to then must stay
  // in the message.
  server_->script(kGenerate, Value::array({answer({text_part("kept")})}));
  const Value final_message =
      final_of(stream("antigravity", ag_request(with_key("tok|proj-0000000042"))));
  EXPECT_EQ(final_message["content"][0]["text"], "kept");
}

TEST_F(AntigravityStreamTest, RefusesAPlainHttpBaseUrlOffLoopback) {
  Value request = ag_request(with_key("tok|proj-0000000042"));
  // The ".invalid" domain is reserved and does not resolve. Expecting the refusal text, not a
  // connection error, ties the failure to the check of the URL.
  request["model"]["baseUrl"] = "http://example.invalid/";
  const Value final_message = final_of(stream("antigravity", request));
  EXPECT_EQ(final_message["errorMessage"],
            "Antigravity request refused: the base URL must use https (http only on loopback)");
}

TEST_F(AntigravityStreamTest, AbortWhileTheHeadIsHeldEndsAborted) {
  Value held = answer({text_part("late", "STOP")});
  // The server holds back even the status line for 6 s. The probe asks for the abort after 300 ms,
  // so a stream that only noticed it once the head arrived would miss the 4.5 s limit below.
  held["head_delay_ms"] = 6000;
  server_->script(kGenerate, Value::array({held}));
  const auto begun = std::chrono::steady_clock::now();
  StreamRequest call;
  call.cancel_probe = [&] {
    return std::chrono::steady_clock::now() - begun > std::chrono::milliseconds(300) ? 1 : 0;
  };
  const StreamOutcome outcome =
      stream("antigravity", ag_request(with_key("tok|proj-0000000042")), call);
  const Value final_message = final_of(outcome);
  EXPECT_EQ(final_message["stopReason"], "aborted");
  // Well before the head: a loaded machine may take seconds to end the call.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(4500));
}

TEST_F(AntigravityStreamTest, AbortBeforeAnythingIsSent) {
  StreamRequest call;
  // The call counts as cancelled from the very first time the probe is asked.
  call.cancel_probe = [] { return 1; };
  // A project of its own: the request of an earlier test, which the server
  // may still be holding, can be recorded after the reset between tests.
  const StreamOutcome outcome =
      stream("antigravity", ag_request(with_key("tok|proj-abort-before-sending")), call);
  EXPECT_EQ(final_of(outcome)["stopReason"], "aborted");
  // The list may hold a request from another test, so the check is on the project and not on the
  // list being empty.
  for (const Value& request : sent())
    EXPECT_NE(body_of(request)["project"], "proj-abort-before-sending") << request;
}

TEST_F(AntigravityStreamTest, ToolCallsEndWithToolUse) {
  // The chunk finishes with STOP, but the function call in it turns the stop reason into
  // "tooluse". The call has no id, so the plug-in makes one that starts with "call_".
  server_->script(
      kGenerate,
      Value::array({answer({gemini_chunk(
          Value::array({{{"functionCall", {{"name", "read"}, {"args", {{"path", "a"}}}}}}}),
          "STOP")})}));
  const StreamOutcome outcome = stream("antigravity", ag_request(with_key("tok|proj-0000000042")));
  // The arguments arrive whole in one part, so no delta comes between start and end.
  EXPECT_EQ(types_of(outcome),
            (std::vector<std::string>{"start", "toolcall_start", "toolcall_end"}));
  const Value final_message = final_of(outcome);
  EXPECT_EQ(final_message["stopReason"], "tooluse");
  EXPECT_EQ(final_message["content"][0]["name"], "read");
  EXPECT_TRUE(final_message["content"][0]["id"].get<std::string>().starts_with("call_"));
}

// A discovery answer past 4 MiB is not read: its project is not taken.
TEST_F(AntigravityStreamTest, ADiscoveryAnswerPastFourMebibytesIsNotTaken) {
  // The opening of a valid JSON object whose "pad" string is then filled with 4,194,304 letters
  // and closed. The project comes first and the whole would parse, so only the size can be the
  // reason it is not taken.
  const std::string head = R"({"cloudaicompanionProject":"from-a-huge-answer","pad":")";
  server_->script("/v1internal:loadCodeAssist",
                  Value::array({{{"status", 200},
                                 {"pieces", Value::array({{{"data", head}},
                                                          {{"data", "x"}, {"count", 4 << 20}},
                                                          {{"data", R"("})"}}})}}}));
  server_->script(kGenerate, Value::array({answer({text_part("hi", "STOP")})}));
  const Value final_message = final_of(stream("antigravity", ag_request(with_key("tok-huge"))));
  // A discovery that yields nothing does not fail the stream; the generate call still goes out,
  // with some other project.
  EXPECT_EQ(final_message["stopReason"], "stop") << final_message.dump().substr(0, 300);
  const std::vector<Value> requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(body_of(requests[0])["project"], "from-a-huge-answer");
}

TEST_F(AntigravityStreamTest, DiscoversTheProjectWhenTheKeyHasNone) {
  // The discovery answer and the generate answer are scripted on the same server, since both calls
  // use the model's base URL.
  server_->script("/v1internal:loadCodeAssist",
                  Value::array({{{"status", 200},
                                 {"body", R"({"cloudaicompanionProject":"found-proj-77",)"
                                          R"("currentTier":{"id":"free-tier"}})"}}}));
  server_->script(kGenerate, Value::array({answer({text_part("hi", "STOP")})}));
  const Value final_message = final_of(stream("antigravity", ag_request(with_key("tok-discover"))));
  EXPECT_EQ(final_message["stopReason"], "stop") << final_message.dump();
  const std::vector<Value> requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  auto body = json::parse(requests[0]["body"].get<std::string>());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["project"], "found-proj-77");
}

TEST_F(AntigravityStreamTest, GptOssWaitsABriefGraceForItsUsage) {
  const std::string finish = text_part("answer", "STOP");
  // An event with usage but no candidate: it adds the token count after the answer has already
  // finished.
  const std::string usage = sse_event(R"({"response":{"usageMetadata":{"promptTokenCount":7}}})");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int input;
  };
  // When usage follows the finish, its 7 input tokens must be counted. When nothing follows, the
  // stream must still end with "stop" and an input of 0.
  for (const Case& c : std::vector<Case>{{"usage after the finish", {finish, usage}, 7},
                                         {"silence after the finish", {finish}, 0}}) {
    server_->reset();
    Value attempt = answer(c.pieces);
    // After its pieces the server keeps the connection open and silent for 8 s. Ending within 5 s
    // therefore means the stream closed by itself and did not wait for the server.
    attempt["then"] = "stall";
    attempt["stall_ms"] = 8000;
    server_->script(kGenerate, Value::array({attempt}));
    Value request = ag_request(with_key("tok|proj-0000000042"));
    // Set after the request is built, so the rest of the catalog model stays as it was.
    request["model"]["id"] = "antigravity-gpt-oss-120b-medium";
    const auto begun = std::chrono::steady_clock::now();
    const Value final_message = final_of(stream("antigravity", request));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(final_message["stopReason"], "stop") << c.name << final_message.dump();
    EXPECT_EQ(final_message["usage"]["input"], c.input) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(5000)) << c.name;
  }
}

TEST_F(AntigravityStreamTest, ConcurrentStreamsShareOneDiscovery) {
  // Both streams use this access token, so both look for their project under the same refresh
  // string.
  sign_in_by_refresh("rt-shared", "at-shared");
  Value slow = json_answer({{"cloudaicompanionProject", "shared-proj"}});
  // Holding the answer for 400 ms leaves the first discovery open long enough for the other stream
  // to arrive and join it.
  slow["head_delay_ms"] = 400;
  server_->script(kLoadCodeAssist, Value::array({slow}));
  // Which stream gets which answer is not fixed, so the checks look at stop reasons and projects
  // and leave the texts alone.
  server_->script(kGenerate, Value::array({answer({text_part("one", "STOP")}),
                                           answer({text_part("two", "STOP")})}));
  // Each thread writes only its own element, and both are read after the join, so no lock is
  // needed.
  Value finals[2];
  std::thread second(
      [&] { finals[1] = final_of(stream("antigravity", ag_request(with_key("at-shared")))); });
  finals[0] = final_of(stream("antigravity", ag_request(with_key("at-shared"))));
  second.join();
  for (const Value& final_message : finals) {
    EXPECT_EQ(final_message["stopReason"], "stop") << final_message.dump();
  }
  EXPECT_EQ(sent(kLoadCodeAssist).size(), 1u);
  const std::vector<Value> requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  for (const Value& request : requests) EXPECT_EQ(body_of(request)["project"], "shared-proj");
}

TEST_F(AntigravityStreamTest, AbortDuringDiscoveryEndsAtOnceAndNeverCallsTheHostLater) {
  sign_in_by_refresh("rt-abort", "at-abort");
  // The abort comes at 200 ms and the answer at 4 s, so the 3 s limit below holds only if the
  // stream stops waiting while the discovery is still open.
  Value slow = json_answer({{"cloudaicompanionProject", "late-proj"}});
  slow["head_delay_ms"] = 4000;
  server_->script(kLoadCodeAssist, Value::array({slow}));
  server_->script(kGenerate, Value::array({answer({text_part("later", "STOP")})}));

  const auto begun = std::chrono::steady_clock::now();
  StreamRequest call;
  call.cancel_probe = [&] {
    return std::chrono::steady_clock::now() - begun > std::chrono::milliseconds(200) ? 1 : 0;
  };
  const Value aborted = final_of(stream("antigravity", ag_request(with_key("at-abort")), call));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(3000));
  EXPECT_EQ(aborted["stopReason"], "aborted");
  EXPECT_EQ(aborted["errorMessage"], "provider request was cancelled");
  // The project had not arrived at the abort, so no generate call was made and its scripted answer
  // is left for the later stream.
  EXPECT_TRUE(sent().empty());

  // The host goes away while the discovery is still waiting for its answer.
  // The discovery runs on to its end: a stream in a new host joins it (or
  // finds its result) and the server is asked nothing more, and nothing
  // ever reaches the host that is gone.
  const size_t late_before = harness::late_calls().size();
  providers_->destroy_all();
  ASSERT_EQ(load(), 0u);
  const Value later = final_of(stream("antigravity", ag_request(with_key("at-abort"))));
  EXPECT_EQ(later["stopReason"], "stop") << later.dump();
  EXPECT_EQ(sent(kLoadCodeAssist).size(), 1u);
  const std::vector<Value> requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(body_of(requests[0])["project"], "late-proj");
  EXPECT_EQ(harness::late_calls().size(), late_before);
}

// A turn that ends with "stop" or "length" gives its session a new execution
// id, which the session's next request carries with one more step; other
// endings leave the execution id as it was.
TEST_F(AntigravityStreamTest, FinishedTurnsRotateTheSessionsExecutionId) {
  // `attempt` and `stop_reason` describe the second of three turns. `rotates` tells whether the
  // third request must carry a different execution id from the second.
  struct Case {
    const char* name;
    Value attempt;
    const char* stop_reason;
    bool rotates;
  };
  const Value tool_call = answer({gemini_chunk(
      Value::array({{{"functionCall", {{"name", "read"}, {"args", Value::object()}}}}}), "STOP")});
  const std::vector<Case> cases = {
      {"stop", answer({text_part("a", "STOP")}), "stop", true},
      {"length", answer({text_part("a", "MAX_TOKENS")}), "length", true},
      {"tool use", tool_call, "tooluse", false},
      {"error status", text_answer(503, "busy"), "error", false},
  };
  int session = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    // The first and third turns always finish normally. The effect of the second turn's ending can
    // be seen only in the request after it, so the third turn is needed.
    server_->script(kGenerate, Value::array({answer({text_part("first", "STOP")}), c.attempt,
                                             answer({text_part("third", "STOP")})}));
    // Execution ids are kept per session inside the plug-in and outlive a server reset. A new
    // session id for each case makes its first request start without one.
    const Value options =
        with_key("tok|proj-1", {{"sessionId", "rotation-" + std::to_string(++session)}});
    for (int turn = 0; turn < 3; ++turn) {
      const Value final_message = final_of(stream("antigravity", ag_request(options)));
      EXPECT_EQ(final_message["stopReason"], turn == 1 ? c.stop_reason : "stop") << turn;
    }
    const std::vector<Value> requests = sent();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<Value> labels;
    for (const Value& request : requests) labels.push_back(body_of(request)["request"]["labels"]);
    // A fresh session: no execution id yet, one content, step index 1.
    EXPECT_FALSE(labels[0].contains("last_execution_id")) << labels[0];
    EXPECT_EQ(labels[0]["last_step_index"], "1");
    ASSERT_TRUE(labels[1].contains("last_execution_id")) << labels[1];
    EXPECT_EQ(labels[1]["last_step_index"], "2");
    const std::string after_first = labels[1]["last_execution_id"];
    EXPECT_EQ(after_first.size(), 36u) << after_first;
    ASSERT_TRUE(labels[2].contains("last_execution_id")) << labels[2];
    // If the first turn gives id A, the second request carries A. After "stop" or "length" the
    // third carries a new id; after a tool call or an error it carries A again.
    EXPECT_EQ(labels[2]["last_execution_id"] != after_first, c.rotates) << labels[2];
    // The trajectory id belongs to the session and stays the same even when the execution id
    // changes.
    EXPECT_EQ(labels[0]["trajectory_id"], labels[2]["trajectory_id"]);
  }
}

// Long thinking in small parts, then a text part or a function call with
// long arguments: the host hears all the thinking, before the next block,
// in bytes that grow with the answer, and the final message is that of the
// same answer with its thinking in one part.
TEST_F(AntigravityStreamTest, LongThinkingReachesTheHostWholeFirstAndInLinearBytes) {
  constexpr std::size_t kLong = 256 * 1024;
  const std::string thinking = long_thinking(kLong);
  // The call has an id of its own; a generated one could differ between the two runs and upset the
  // comparison of their final messages.
  const Value call = {{"id", "call-1"},
                      {"name", "write"},
                      {"args", {{"path", "a.txt"}, {"content", long_thinking(kLong)}}}};
  // Cuts the thinking into parts of `piece` bytes, one event each, and joins all events into one
  // piece of the answer. At 64 bytes, 256 KiB of thinking makes about 4096 events; at the full
  // length it makes one.
  const auto chunks = [&](std::size_t piece, bool tool_call) {
    std::string body;
    for (const std::string& part : pieces_of(thinking, piece)) {
      body += gemini_chunk(Value::array({{{"thought", true}, {"text", part}}}));
    }
    const Value last = tool_call ? Value{{"functionCall", call}} : Value{{"text", "the answer"}};
    return body + gemini_chunk(Value::array({last}), "STOP");
  };
  for (const bool tool_call : {false, true}) {
    SCOPED_TRACE(tool_call ? "then a function call" : "then text");
    // Two answers for the two streams below, served in order: small parts first, then the same
    // thinking as a single part. Each round uses up both, so no reset is needed between rounds.
    server_->script(kGenerate, Value::array({answer({chunks(64, tool_call)}),
                                             answer({chunks(thinking.size(), tool_call)})}));
    const auto start = std::chrono::steady_clock::now();
    const StreamOutcome pieces = stream("antigravity", ag_request(with_key("tok|proj-1")));
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const StreamOutcome whole = stream("antigravity", ag_request(with_key("tok|proj-1")));
    ASSERT_EQ(pieces.result, 0);
    const Value message = final_of(pieces);
    EXPECT_EQ(message["stopReason"], tool_call ? "tooluse" : "stop");
    // The timestamp is the one field allowed to differ between the two runs.
    EXPECT_EQ(without_timestamp(message), without_timestamp(final_of(whole)));
    const HostView view = view_of(pieces.events);
    // Twice `kLong`, because the thinking and the call's arguments are each about that long.
    expect_linear(view, 2 * kLong, lasted);
    EXPECT_EQ(view.thinking, thinking);
    EXPECT_TRUE(view.other_seen);
    // The first check on the thinking covers the whole stream; this one requires that all of it
    // was out before the next block began, with nothing held back until the end.
    EXPECT_EQ(view.thinking_before_other, thinking);
    // The thinking is content 0, so the call is content 1.
    if (tool_call) EXPECT_EQ(message["content"][1]["arguments"], call["args"]);
  }
}

// A short thinking part, then a pause of the server: the host hears it as a
// delta during the pause, not with the next piece, and an abort during the
// pause keeps it in the final message.
TEST_F(AntigravityStreamTest, ThinkingHeldBackGoesOutDuringAPause) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const auto thought = [](std::string_view text) {
    return gemini_chunk(Value::array({{{"thought", true}, {"text", std::string(text)}}}));
  };
  // The second piece holds two events, the rest of the thinking and the finishing text, and is
  // sent only after the one-second pause set below.
  Value paused = answer({thought("Let me see"), thought(", done.") + text_part("ok", "STOP")});
  paused["pieces"][1]["pause_ms"] = 1000;
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "aborted in the pause" : "whole answer");
    server_->reset();
    server_->script(kGenerate, Value::array({paused}));
    // Zero means that no start event has been heard. The event callback writes it and the cancel
    // probe reads it, and being atomic it does not matter whether they run on the same thread.
    std::atomic<Clock::rep> started{0};
    std::optional<Clock::time_point> heard;
    StreamRequest call;
    call.on_event = [&](std::string_view text) {
      auto event = json::parse(text);
      if (!event.ok()) return 0;
      if ((*event)["type"] == "start") started = Clock::now().time_since_epoch().count();
      // Only the first thinking delta is timed. It must be exactly the first part, so a delta
      // merged with ", done." after the pause would fail.
      if ((*event)["type"] == "thinking_delta" && !heard) {
        heard = Clock::now();
        EXPECT_EQ((*event)["delta"], "Let me see");
      }
      return 0;
    };
    // Long after the delta is due, well before the pause ends.
    if (abort) {
      call.cancel_probe = [&] {
        const Clock::time_point at{Clock::duration(started.load())};
        // The abort counts from the start event and not from the call, so a slow connection cannot
        // make it fire before the first part has come.
        return started.load() != 0 && Clock::now() - at > 300ms ? 1 : 0;
      };
    }
    const StreamOutcome outcome =
        stream("antigravity", ag_request(with_key("tok|proj-0000000042")), call);
    const Value message = final_of(outcome);
    // Fatal, because the next line dereferences `heard`.
    ASSERT_TRUE(started.load() != 0 && heard);
    // The pause lasts 1000 ms, so a delta heard within 500 ms of the start cannot have waited for
    // the next piece.
    EXPECT_LT(*heard - Clock::time_point{Clock::duration(started.load())}, 500ms);
    EXPECT_EQ(message["stopReason"], abort ? "aborted" : "stop");
    EXPECT_EQ(message["content"][0]["thinking"], abort ? "Let me see" : "Let me see, done.");
  }
}

}  // namespace
}  // namespace qel::providers::testing
