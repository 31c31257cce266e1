// The whole chat-completions exchange against the scripted server: event
// sequences, every ending, retries and their waits, the idle limit,
// cancellation, and one stream through a real proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "client_fixture.hpp"
#include "qel/ai/http_client.hpp"
#include "qel/ai/openai_completions.hpp"
#include "qel/http/testing/servers.hpp"

namespace qel::ai {
namespace {

using namespace std::chrono_literals;
using http::testing::ScriptedServer;
using testing::kinds;
using testing::terminal_message;
using Clock = std::chrono::steady_clock;

// The client appends "/chat/completions" to the base URL, which ends in "/v1"; answers must be
// scripted under the resulting path.
constexpr std::string_view kPath = "/v1/chat/completions";

std::string event_data(std::string_view chunk) {
  return "data: " + std::string(chunk) + "\n\n";
}
// The text is pasted between JSON quotes as it is, so it must not hold quotes, backslashes or
// control characters that need escaping.
std::string text_chunk(std::string_view text) {
  return event_data(R"({"choices":[{"delta":{"content":")" + std::string(text) + R"("}}]})");
}
std::string finish_chunk(std::string_view reason) {
  return event_data(R"({"choices":[{"delta":{},"finish_reason":")" + std::string(reason) +
                    R"("}]})");
}

// Builds a 200 answer whose pieces are sent one by one. The pause applies to every piece; a test
// that needs one slow piece overwrites answer["pieces"][i]["pause_ms"] afterwards. What follows
// the last piece is set by "then": the tests use "end", "stall" (with "stall_ms") and "cut".
json::Value sse_answer(std::vector<std::string> pieces, std::string then = "end",
                       int pause_ms = 0) {
  json::Value answer = json::Value::object();
  answer["status"] = 200;
  answer["headers"] =
      json::Value::array({json::Value::array({"content-type", "text/event-stream"})});
  answer["framing"] = "chunked";
  json::Value list = json::Value::array();
  for (auto& piece : pieces) list.push_back({{"data", piece}, {"pause_ms", pause_ms}});
  answer["pieces"] = std::move(list);
  answer["then"] = std::move(then);
  return answer;
}

json::Value status_answer(int status, std::string body) {
  json::Value answer = json::Value::object();
  answer["status"] = status;
  answer["body"] = std::move(body);
  return answer;
}

// One scripted server serves the whole suite, while loop, model, provider and client are made anew
// for each test. Tests may therefore change model_ and provider_ freely before they open a stream.
class StreamTest : public ::testing::Test {
 protected:
  // The class owns the released pointer until TearDownTestSuite deletes it. A failed start leaves
  // it null, which the assertion in SetUp catches for each test.
  static void SetUpTestSuite() { server_ = ScriptedServer::start().release(); }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the scripted server did not start";
    // A proxy named in the environment could draw the requests away from the local server, so
    // these variables are removed before the client is built below.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    // The server outlives the tests, so its recorded requests must be cleared or the counts would
    // include those of earlier tests.
    server_->reset();
    loop_ = std::move(*http::Loop::create());
    model_ = testing::chat_model(server_->url("/v1"));
    provider_.name = model_.provider;
    provider_.apiKey = "sk-test";
    provider_.client = *build_ai_http_client(model_.baseUrl);
  }

  // Answers are used in order and the last one repeats. The retry cases with a single answer and
  // the 30 streams sharing one script depend on that.
  void script(std::vector<json::Value> answers) {
    server_->script(kPath, json::Value(std::move(answers)));
  }

  // The stream is driven by loop_, which has to live as long as events are expected; destroying it
  // ends the stream early.
  EventStream open(const StreamOptions& options = {}) {
    return stream_openai_completions(provider_, model_, context_, options, *loop_);
  }

  std::vector<AssistantMessageEvent> run(const StreamOptions& options = {}) {
    EventStream stream = open(options);
    auto events = testing::drain(stream);
    EXPECT_FALSE(events.empty());
    return events;
  }

  static ScriptedServer* server_;
  std::shared_ptr<http::Loop> loop_;
  Model model_;
  Context context_;
  OpenAiCompletionsProvider provider_;
};

ScriptedServer* StreamTest::server_ = nullptr;

TEST_F(StreamTest, ATextStreamAndTheRequestThatStartedIt) {
  context_.messages = {UserMessage{std::string("hello"), 0}};
  // The usage arrives after the finish reason, in a chunk with an empty choices list, so reading
  // must go on past the finish reason. The chunk gives no total: 5 is the sum of 3 and 2.
  script({sse_answer(
      {text_chunk("Hel"), text_chunk("lo"), finish_chunk("stop"),
       event_data(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})"),
       "data: [DONE]\n\n"})});
  auto events = run();
  // How the deltas are coalesced depends on the timing; their text does not.
  std::vector<std::string> shape = kinds(events);
  std::string deltas;
  for (const auto& event : events) {
    if (const auto* delta = std::get_if<TextDeltaEvent>(&event)) deltas += delta->delta;
  }
  std::erase(shape, "text_delta");
  ASSERT_EQ(shape, (std::vector<std::string>{"start", "text_start", "text_end", "done"}))
      << terminal_message(events).errorMessage.value_or("");
  EXPECT_EQ(deltas, "Hello");
  const AssistantMessage& done = terminal_message(events);
  EXPECT_EQ(std::get<TextContent>(done.content[0]).text, "Hello");
  EXPECT_EQ(done.stopReason, StopReason::Stop);
  EXPECT_EQ(done.usage.totalTokens, 5);

  const json::Value seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], kPath);
  // A header sent twice would keep only its last value in this map.
  std::map<std::string, std::string> headers;
  for (const auto& header : seen[0]["headers"]) headers[header[0]] = header[1];
  EXPECT_EQ(headers["authorization"], "Bearer sk-test");
  EXPECT_EQ(headers["user-agent"], default_user_agent());
  EXPECT_EQ(headers["content-type"], "application/json");
  const json::Value body = *json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(body["model"], "m-1");
  EXPECT_EQ(body["messages"][0]["content"], "hello");
  EXPECT_EQ(body["stream"], true);
}

TEST_F(StreamTest, ThinkingAndToolCallStreams) {
  // The second tool call piece has neither id nor name and is matched by its index 0. The argument
  // fragments {"path": and "a.txt"} are no valid JSON on their own; only joined do they parse.
  script({sse_answer(
      {event_data(R"({"choices":[{"delta":{"reasoning_content":"let me see"}}]})"),
       event_data(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"read","arguments":"{\"path\":"}}]}}]})"),
       event_data(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]}}]})"),
       finish_chunk("tool_calls")})});
  auto events = run();
  // Starting the tool call does not close the thinking block. Both blocks are closed when the
  // stream finishes, in the order in which they were opened.
  EXPECT_EQ(kinds(events),
            (std::vector<std::string>{"start", "thinking_start", "thinking_delta", "toolcall_start",
                                      "toolcall_delta", "toolcall_delta", "thinking_end",
                                      "toolcall_end", "done"}));
  const AssistantMessage& done = terminal_message(events);
  EXPECT_EQ(std::get<DoneEvent>(events.back()).reason, DoneReason::ToolUse);
  // The thinking block is content[0], so the call comes second.
  const auto& call = std::get<ToolCall>(done.content[1]);
  EXPECT_EQ(call.name, "read");
  EXPECT_EQ(json::write(call.arguments), R"({"path":"a.txt"})");
}

TEST_F(StreamTest, EveryEndingOfAnAcceptedStream) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // The kind of the last event, which is "done" or "error".
    std::string last;
    // Compared as a prefix, which leaves the parser's own wording after "chunk: " open.
    std::string error;  // "" for done
  };
  // The finish reason decides, not the marker: a body that ends after a finish reason is done, and
  // a marker without one is an error. White space around [DONE] is ignored but its case is not, so
  // "[done]" is parsed as JSON and fails. An error member counts only if its message is a string.
  const Case cases[] = {
      {"done marker with white space",
       {text_chunk("a"), finish_chunk("stop"), "data:  [DONE] \t\n\n"},
       "done",
       ""},
      {"body ends without marker", {text_chunk("a"), finish_chunk("length")}, "done", ""},
      {"no finish reason",
       {text_chunk("a"), "data: [DONE]\n\n"},
       "error",
       "Stream ended without finish_reason"},
      {"provider error object",
       {text_chunk("partial"), event_data(R"({"error":{"message":"overloaded","code":5}})")},
       "error",
       "overloaded"},
      {"error member without a string message",
       {event_data(R"({"error":{"message":5}})"), finish_chunk("stop")},
       "done",
       ""},
      {"broken JSON",
       {text_chunk("a"), "data: {\"choices\":[\n\n"},
       "error",
       "failed to parse OpenAI SSE chunk: "},
      {"lower-case done", {"data: [done]\n\n"}, "error", "failed to parse OpenAI SSE chunk: "},
      {"empty body", {}, "error", "Stream ended without finish_reason"},
      {"skipped events", {"data:   \n\n", "event: ping\n\n", finish_chunk("stop")}, "done", ""},
  };
  for (const Case& c : cases) {
    server_->reset();
    script({sse_answer(c.pieces)});
    auto events = run();
    ASSERT_FALSE(events.empty()) << c.name;
    // An accepted response gives "start" first, even when the body is empty or its first event
    // cannot be parsed.
    EXPECT_EQ(kinds(events).front(), "start") << c.name;
    EXPECT_EQ(kinds(events).back(), c.last) << c.name;
    const AssistantMessage& final_message = terminal_message(events);
    EXPECT_TRUE(final_message.errorMessage.value_or("").starts_with(c.error))
        << c.name << ": " << final_message.errorMessage.value_or("");
    if (c.last == "error") {
      EXPECT_EQ(final_message.stopReason, StopReason::Error) << c.name;
    }
  }
}

TEST_F(StreamTest, TextStillBufferedGoesOutBeforeTheError) {
  // Text deltas are held for a moment to be merged, so the error can arrive while "kept" is still
  // waiting.
  script({sse_answer({text_chunk("kept"), event_data(R"({"error":{"message":"boom"}})")})});
  auto events = run();
  // The open text block gets no text_end when the stream fails.
  EXPECT_EQ(kinds(events),
            (std::vector<std::string>{"start", "text_start", "text_delta", "error"}));
  EXPECT_EQ(std::get<TextDeltaEvent>(events[2]).delta, "kept");
  // The message carried by the error keeps the partial text too.
  EXPECT_EQ(std::get<TextContent>(terminal_message(events).content[0]).text, "kept");
}

TEST_F(StreamTest, NothingIsReadAfterTheDoneMarker) {
  json::Value answer =
      sse_answer({finish_chunk("stop"), "data: [DONE]\n\n", text_chunk("never")}, "stall");
  // Only the third piece is delayed. It comes 50 ms after the marker, and the server then holds
  // the connection for 5 s; a client waiting for the end of the body would miss the 2 s bound
  // below.
  answer["pieces"][2]["pause_ms"] = 50;
  answer["stall_ms"] = 5000;
  script({answer});
  const auto started = Clock::now();
  auto events = run();
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(kinds(events).back(), "done");
}

TEST_F(StreamTest, RejectedRequestsAndTheirRetries) {
  struct Case {
    int status;
    std::optional<uint32_t> retries;
    size_t attempts;
  };
  // An unset or zero maxRetries gives a single attempt. 400, 401 and 404 are final even with three
  // retries allowed, while 408 and 409 are tried again, so one retry makes two attempts.
  const Case cases[] = {
      {429, std::nullopt, 1},
      {503, 0, 1},
      {400, 3, 1},
      {401, 3, 1},
      {404, 3, 1},
      {408, 1, 2},
      {409, 1, 2},
  };
  for (const Case& c : cases) {
    server_->reset();
    script({status_answer(c.status, "nope " + std::to_string(c.status))});
    StreamOptions options;
    options.maxRetries = c.retries;
    auto events = run(options);
    // A rejected request never sends "start"; the error is the only event, whatever the number of
    // attempts.
    EXPECT_EQ(kinds(events), std::vector<std::string>{"error"}) << c.status;
    EXPECT_EQ(terminal_message(events).errorMessage,
              "http error " + std::to_string(c.status) + ": nope " + std::to_string(c.status));
    EXPECT_EQ(server_->requests().size(), c.attempts) << c.status;
  }
}

TEST_F(StreamTest, RetriesWaitTheScheduleAndThenSucceedOrFail) {
  // Two retries allow three attempts, which use up the three answers. Only the failure of the last
  // one is reported.
  script({status_answer(500, "first"), status_answer(502, "second"), status_answer(500, "last")});
  StreamOptions options;
  options.maxRetries = 2;
  auto events = run(options);
  EXPECT_EQ(terminal_message(events).errorMessage, "http error 500: last");
  const json::Value seen = server_->requests();
  ASSERT_EQ(seen.size(), 3u);
  // The "at" values are in seconds. The bounds fit a first wait of about 0.5 s and a second of
  // about 1 s, with room above for a slow machine.
  const double first_wait = seen[1]["at"].get<double>() - seen[0]["at"].get<double>();
  const double second_wait = seen[2]["at"].get<double>() - seen[1]["at"].get<double>();
  EXPECT_GE(first_wait, 0.45);
  EXPECT_LT(first_wait, 0.9);
  EXPECT_GE(second_wait, 0.95);
  EXPECT_LT(second_wait, 1.6);

  server_->reset();
  script({status_answer(503, "busy"), sse_answer({text_chunk("ok"), finish_chunk("stop")})});
  events = run(options);
  // The failed first attempt leaves no trace in the events: the stream opens with "start" as if
  // the 503 had not happened.
  EXPECT_EQ(kinds(events).front(), "start");
  EXPECT_EQ(kinds(events).back(), "done");
}

TEST_F(StreamTest, TransportFailuresAreRetriedAndNamed) {
  // The request goes to the model's current base URL, although the client was built in SetUp from
  // the earlier one. Nothing is expected to listen on the free port, so the connection is refused.
  model_.baseUrl = "http://127.0.0.1:" + std::to_string(http::testing::free_port()) + "/v1";
  StreamOptions options;
  options.maxRetries = 1;
  const auto started = Clock::now();
  auto events = run(options);
  // No server records these attempts, so the elapsed time has to show the retry: without the wait
  // of about 0.5 s the refusal would come back almost at once.
  EXPECT_GE(Clock::now() - started, 450ms);
  EXPECT_EQ(kinds(events), std::vector<std::string>{"error"});
  EXPECT_TRUE(terminal_message(events).errorMessage->starts_with(
      "http error: http transport error: Couldn't connect to server"))
      << *terminal_message(events).errorMessage;
}

TEST_F(StreamTest, ABadHeaderNeverReachesTheWire) {
  // A good answer stands ready, so a request that did go out would end in "done" and not in the
  // expected error.
  script({sse_answer({finish_chunk("stop")})});
  // Written out as it is, the CR LF in this value would start a second header line. The value is
  // refused before anything is sent, and the message names the header but not its value.
  model_.headers = HeaderMap{{"x-bad", "v\r\nX-Injected: 1"}};
  auto events = run();
  EXPECT_EQ(terminal_message(events).errorMessage,
            "http error: http transport error: invalid request: invalid value for header x-bad");
  model_.headers = HeaderMap{{"bad name", "v"}};
  events = run();
  EXPECT_EQ(terminal_message(events).errorMessage,
            "http error: http transport error: invalid request: invalid header name");
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(StreamTest, ARejectedBodyIsReadAsLossyText) {
  json::Value answer = json::Value::object();
  answer["status"] = 400;
  // The hex form carries bytes that JSON text cannot hold. The bytes 62 61 ff 64 are "ba", one
  // invalid byte and "d", so the error text has U+FFFD in the middle.
  answer["pieces"] = json::Value::array({{{"hex", "6261ff64"}}});
  script({answer});
  EXPECT_EQ(terminal_message(run()).errorMessage,
            "http error 400: ba\xef\xbf\xbd"
            "d");
}

TEST_F(StreamTest, TheIdleLimit) {
  json::Value stalled = sse_answer({text_chunk("a")}, "stall");
  // The server keeps the connection open for 5 s after its only piece, so ending within 2 s can
  // only come from the 300 ms limit.
  stalled["stall_ms"] = 5000;
  script({stalled});
  StreamOptions options;
  options.streamIdleTimeoutMs = 300;
  const auto started = Clock::now();
  auto events = run(options);
  EXPECT_LT(Clock::now() - started, 2s);
  // The pending delta goes out before the error.
  EXPECT_EQ(kinds(events),
            (std::vector<std::string>{"start", "text_start", "text_delta", "error"}));
  EXPECT_EQ(terminal_message(events).errorMessage,
            "http error 408: stream idle timeout: no response bytes received; retry the request or "
            "increase --stream-idle-timeout");

  // Pieces that never complete an event keep the stream alive.
  server_->reset();
  std::vector<std::string> trickle = {"da", "ta: ", "{\"choices\":[{\"delta\":{},",
                                      "\"finish_reason\":\"stop\"}]}", "\n\n"};
  // Five pieces at 150 ms take about 750 ms, well over the limit of 300 ms, but no single gap
  // reaches it. Only the last piece completes the event.
  script({sse_answer(trickle, "end", 150)});
  events = run(options);
  EXPECT_EQ(kinds(events).back(), "done");
}

TEST_F(StreamTest, CutAndTimedOutBodiesFailAsReadErrors) {
  // The connection breaks after the response was accepted, so this is a read error of the stream
  // and not an "http error".
  script({sse_answer({text_chunk("a")}, "cut")});
  auto events = run();
  EXPECT_TRUE(
      terminal_message(events).errorMessage->starts_with("sse error: error reading sse body: "))
      << *terminal_message(events).errorMessage;

  server_->reset();
  json::Value stalled = sse_answer({text_chunk("a")}, "stall");
  stalled["stall_ms"] = 5000;
  script({stalled});
  StreamOptions options;
  // This limit covers the transfer including its body, and it runs out while the server stalls.
  // The idle limit is set to zero, which turns it off, so that it cannot fire first.
  options.timeoutMs = 400;
  options.streamIdleTimeoutMs = 0;
  events = run(options);
  EXPECT_TRUE(terminal_message(events).errorMessage->starts_with(
      "sse error: error reading sse body: Timeout was reached"))
      << *terminal_message(events).errorMessage;
}

TEST_F(StreamTest, ATimeOutOfZeroMeansNoLimit) {
  json::Value slow = sse_answer({text_chunk("a"), finish_chunk("stop")}, "end", 100);
  script({slow});
  StreamOptions options;
  // Taken literally, zero would end the request before the first piece, which comes only after a
  // pause of 100 ms.
  options.timeoutMs = 0;
  EXPECT_EQ(kinds(run(options)).back(), "done");
}

TEST_F(StreamTest, CancellingWhileStreamingStopsAtOnce) {
  json::Value answer = sse_answer({text_chunk("a"), text_chunk("never")}, "end");
  // The next bytes are 5 s away, so cancelling has to wake the waiting transfer; a check made only
  // when data arrives would miss the 500 ms bound.
  answer["pieces"][1]["pause_ms"] = 5000;
  script({answer});
  StreamOptions options;
  EventStream stream = open(options);
  // Taking the first event makes sure that the response was accepted before the token is
  // cancelled.
  auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(event_kind(*first), EventKind::Start);
  const auto cancelled_at = Clock::now();
  // The running stream shares the state of this token, so cancelling it after open() still reaches
  // the request.
  options.cancel.cancel();
  auto events = testing::drain(stream);
  EXPECT_LT(Clock::now() - cancelled_at, 500ms);
  ASSERT_FALSE(events.empty());
  const auto& error = std::get<ErrorEvent>(events.back());
  EXPECT_EQ(error.reason, ErrorReason::Aborted);
  EXPECT_EQ(error.error.stopReason, StopReason::Aborted);
  EXPECT_EQ(error.error.errorMessage, "abort error: Request was aborted");
}

TEST_F(StreamTest, CancellingDuringTheBackOffEndsWithoutAnotherAttempt) {
  script({status_answer(500, "down")});
  StreamOptions options;
  options.maxRetries = 5;
  EventStream stream = open(options);
  // The first attempt fails almost at once and the next is due after about 500 ms, so 200 ms lands
  // inside the wait. Ending within another 300 ms means that the wait was cut short.
  std::this_thread::sleep_for(200ms);
  const auto cancelled_at = Clock::now();
  options.cancel.cancel();
  auto events = testing::drain(stream);
  EXPECT_LT(Clock::now() - cancelled_at, 300ms);
  EXPECT_EQ(kinds(events), std::vector<std::string>{"error"});
  // Before a response is accepted the text is "Request aborted"; while the body is read it is
  // "Request was aborted".
  EXPECT_EQ(terminal_message(events).errorMessage, "abort error: Request aborted");
  EXPECT_EQ(terminal_message(events).stopReason, StopReason::Aborted);
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(StreamTest, ACancelledRequestSendsNothing) {
  script({sse_answer({finish_chunk("stop")})});
  StreamOptions options;
  // The token is cancelled before the stream is opened, so the request must end without reaching
  // the server.
  options.cancel.cancel();
  auto events = run(options);
  EXPECT_EQ(terminal_message(events).errorMessage, "abort error: Request aborted");
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(StreamTest, AMissingKeyOrACredentialHeader) {
  script({sse_answer({finish_chunk("stop")})});
  // Without a key the stream fails before any request is made, which the count of zero confirms.
  provider_.apiKey.reset();
  auto events = run();
  EXPECT_EQ(kinds(events), std::vector<std::string>{"error"});
  EXPECT_EQ(terminal_message(events).errorMessage, "No API key for provider: prov");
  EXPECT_EQ(server_->requests().size(), 0u);

  StreamOptions options;
  // A credential header replaces the key, and its name is recognised in upper case as well.
  options.headers = HeaderMap{{"X-API-KEY", "k"}};
  EXPECT_EQ(kinds(run(options)).back(), "done");
  provider_.keyRequired = false;
  EXPECT_EQ(kinds(run()).back(), "done");
  const json::Value seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  // Only the last two runs reached the server, so seen[1] is the one with neither key nor
  // credential header; it must not carry an authorization header.
  for (const auto& header : seen[1]["headers"]) EXPECT_NE(header[0], "authorization");
}

TEST_F(StreamTest, RedirectsAreFollowedWithTheBody) {
  json::Value moved = json::Value::object();
  // Status 307 obliges the client to repeat the same method and body at the new place, so the POST
  // must not turn into a GET.
  moved["status"] = 307;
  moved["headers"] =
      json::Value::array({json::Value::array({"Location", "/moved/chat/completions"})});
  script({moved});
  // The helper script() always uses kPath, so the target of the redirect is scripted directly.
  server_->script("/moved/chat/completions",
                  json::Value::array({sse_answer({finish_chunk("stop")})}));
  EXPECT_EQ(kinds(run()).back(), "done");
  const json::Value seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["method"], "POST");
  EXPECT_EQ(seen[1]["body"], seen[0]["body"]);
}

TEST_F(StreamTest, ALoopDestroyedMidStreamEndsItWithoutATerminalEvent) {
  json::Value answer = sse_answer({text_chunk("a"), text_chunk("never")});
  answer["pieces"][1]["pause_ms"] = 5000;
  script({answer});
  EventStream stream = open();
  // Waiting for one event ensures that the exchange is under way when the loop goes.
  ASSERT_TRUE(stream.next());
  loop_.reset();
  // This drain must return although the rest of the body is never read. Events queued before the
  // loop went may still come out of it.
  auto rest = testing::drain(stream);
  for (const auto& event : rest) EXPECT_NE(event_kind(event), EventKind::Done);
  auto final_message = stream.final_message();
  ASSERT_FALSE(final_message);
  // With no terminal event there is no final message, so the call gives the error for an ended
  // stream.
  EXPECT_EQ(final_message.error(), kEventStreamEnded);
}

TEST_F(StreamTest, ManyStreamsShareOneLoopAndClient) {
  script({sse_answer({text_chunk("x"), finish_chunk("stop")}, "end", 10)});
  std::vector<EventStream> streams;
  // All 30 streams are opened before the first is drained, so they overlap on one loop. The later
  // ones must keep their events until their turn comes.
  for (int i = 0; i < 30; ++i) streams.push_back(open());
  for (auto& stream : streams) {
    auto events = testing::drain(stream);
    EXPECT_EQ(kinds(events).back(), "done");
  }
}

TEST_F(StreamTest, ThroughARealProxy) {
  auto proxy = http::testing::Tinyproxy::start();
  if (!proxy) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh installs it)";
  // SetUp removed the proxy variables from the process, so the proxy is given to the new client
  // through these overrides instead.
  EnvOverrides env{{"http_proxy", proxy->url()}};
  auto client = build_ai_http_client(model_.baseUrl, std::nullopt, &env);
  ASSERT_TRUE(client) << client.error();
  // The proxy address is stored in normalised form, with a slash at the end.
  EXPECT_EQ((*client)->options().proxy, proxy->url() + "/");
  provider_.client = *client;
  script({sse_answer({text_chunk("via"), text_chunk(" proxy"), finish_chunk("stop")}, "end", 20)});
  auto events = run();
  EXPECT_EQ(std::get<TextContent>(terminal_message(events).content[0]).text, "via proxy");
  const json::Value seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The text alone would also arrive over a direct connection. The Via header, which the proxy
  // adds on the way, shows that the request went through it.
  bool via = false;
  for (const auto& header : seen[0]["headers"]) {
    via = via || (header[0] == "Via" &&
                  header[1].get<std::string>().find("tinyproxy") != std::string::npos);
  }
  EXPECT_TRUE(via);
}

}  // namespace
}  // namespace qel::ai
