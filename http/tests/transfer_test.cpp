// Transfers against the scripted server: what goes out, what comes back and
// every way an exchange ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qel/http/testing/transfer_suite.hpp"
#include "qel/text/ascii.hpp"

namespace qel::http {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHandler;
using Kind = TransferError::Kind;

class TransferTest : public testing::TransferSuite {
 protected:
  std::shared_ptr<RecordingHandler> run(Request request,
                                        std::optional<CancelToken> token = std::nullopt) {
    return run_with(nullptr, std::move(request), nullptr, std::move(token));
  }
};

TEST_F(TransferTest, DeliversStatusHeadersAndBody) {
  server_->script("/a", json::Value::parse(R"([{"status": 201, "headers": [["X-One", "1"],
      ["x-two", "  2  "]], "body": "hello"}])"));
  auto handler = run(get("/a"));
  ASSERT_TRUE(handler->head);
  EXPECT_EQ(handler->head->status, 201);
  EXPECT_EQ(handler->head->reason, "Created");
  ASSERT_NE(handler->head->header("x-one"), nullptr);
  EXPECT_EQ(*handler->head->header("X-ONE"), "1");
  EXPECT_EQ(*handler->head->header("x-two"), "2");
  EXPECT_EQ(handler->body, "hello");
  EXPECT_EQ(handler->outcome->kind, TransferOutcome::Kind::Completed);
  EXPECT_EQ(handler->completions, 1);
}

TEST_F(TransferTest, SendsMethodHeadersInOrderAndBodyWithoutInventedContentType) {
  server_->script("/post", json::Value::parse(R"([{"status": 200, "body": "ok"}])"));
  Request request = get("/post");
  request.method = "POST";
  request.headers = {{"X-First", "1"}, {"x-second", ""}, {"X-Third", "three"}};
  request.body = std::string("{\"a\":1}");
  run(request);
  const json::Value seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], "{\"a\":1}");
  std::vector<std::string> names;
  for (const auto& header : seen[0]["headers"]) {
    names.push_back(header[0].get<std::string>());
    EXPECT_NE(header[0], "Content-Type");
    EXPECT_NE(header[0], "Expect");
  }
  const auto first = std::find(names.begin(), names.end(), "X-First");
  ASSERT_NE(first, names.end());
  ASSERT_LT(first + 2, names.end());
  EXPECT_EQ(first[1], "x-second");
  EXPECT_EQ(first[2], "X-Third");
}

TEST_F(TransferTest, BodyPiecesArriveAsTheyAreSent) {
  server_->script("/pieces", json::Value::parse(R"([{"framing": "chunked", "pieces": [
      {"data": "one"}, {"data": "two", "pause_ms": 80}, {"data": "three", "pause_ms": 80}]}])"));
  auto handler = run(get("/pieces"));
  EXPECT_EQ(handler->body, "onetwothree");
  EXPECT_EQ(handler->pieces, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(TransferTest, AnErrorStatusIsAResponseNotAFailure) {
  server_->script("/missing", json::Value::parse(R"([{"status": 404, "body": "nothing here"}])"));
  auto handler = run(get("/missing"));
  EXPECT_EQ(handler->head->status, 404);
  EXPECT_EQ(handler->body, "nothing here");
  EXPECT_EQ(handler->outcome->kind, TransferOutcome::Kind::Completed);
}

TEST_F(TransferTest, ACutConnectionFailsAsReceive) {
  for (const char* framing : {"chunked", "length"}) {
    server_->script("/cut", json::Value::parse(std::string(R"([{"framing": ")") + framing +
                                               R"(", "content_length": 100,
        "pieces": [{"data": "partial"}], "then": "cut"}])"));
    auto handler = run(get("/cut"));
    EXPECT_EQ(handler->body, "partial") << framing;
    ASSERT_TRUE(handler->outcome->failed()) << framing;
    EXPECT_EQ(handler->outcome->error.kind, Kind::Receive) << handler->outcome->error.message();
  }
}

// Nothing asks for a content coding and nothing decodes one: a body sent
// in one fails the transfer at its first byte, after the head was seen,
// and names the coding; an identity body, or a coded one that is empty,
// is delivered as usual.
TEST_F(TransferTest, ABodyInAContentCodingIsRefusedAfterTheHead) {
  // {"ok":true} in gzip.
  const std::string gzip_hex = "1f8b0800000000000203ab56cacf56b22a292a4dad0500905fd4a70b000000";
  struct Case {
    std::vector<std::string> codings;  // one Content-Encoding header each
    int status;
    std::string body_hex;
    std::string refused;  // the coding named; empty: delivered
  };
  const Case cases[] = {
      {{"gzip"}, 200, gzip_hex, "gzip"},
      {{"identity, BR"}, 404, "78", "BR"},
      {{"identity", " deflate "}, 500, "78", "deflate"},
      {{"Identity"}, 200, "706c61696e", ""},
      {{"gzip"}, 200, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "/coded" + std::to_string(++n);
    json::Value headers = json::Value::array();
    for (const std::string& coding : c.codings)
      headers.push_back(json::Value::array({"Content-Encoding", coding}));
    json::Value pieces = json::Value::array();
    if (!c.body_hex.empty()) pieces.push_back({{"hex", c.body_hex}});
    server_->script(path, json::Value::array({json::Value{
                              {"status", c.status}, {"headers", headers}, {"pieces", pieces}}}));
    auto handler = run(get(path));
    ASSERT_TRUE(handler->head) << path;
    EXPECT_EQ(handler->head->status, c.status) << path;
    if (c.refused.empty()) {
      EXPECT_EQ(handler->outcome->kind, TransferOutcome::Kind::Completed) << path;
      EXPECT_EQ(handler->body, c.body_hex.empty() ? "" : "plain") << path;
      continue;
    }
    EXPECT_EQ(handler->body, "") << path;
    ASSERT_TRUE(handler->outcome->failed()) << path;
    EXPECT_EQ(handler->outcome->error.kind, Kind::ContentCoding) << path;
    EXPECT_EQ(handler->outcome->error.message(), "response body uses content coding " + c.refused +
                                                     ", which was not asked for and is not decoded")
        << path;
  }
  for (const json::Value& request : server_->requests()) {
    for (const json::Value& header : request["headers"])
      EXPECT_FALSE(text::ascii_iequals(header[0].get<std::string>(), "accept-encoding"));
  }
}

TEST_F(TransferTest, TheTotalTimeOutCoversTheBody) {
  server_->script("/stall", json::Value::parse(R"([{"framing": "chunked",
      "pieces": [{"data": "x"}], "then": "stall", "stall_ms": 5000}])"));
  Request request = get("/stall");
  request.timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto handler = run(request);
  EXPECT_LT(handler->done_at - started, 3s);
  ASSERT_TRUE(handler->outcome->failed());
  EXPECT_EQ(handler->outcome->error.kind, Kind::Timeout) << handler->outcome->error.message();
  EXPECT_EQ(handler->body, "x");
}

TEST_F(TransferTest, ATimeOutOfZeroMeansNoLimit) {
  server_->script("/slow", json::Value::parse(R"([{"head_delay_ms": 200, "body": "late"}])"));
  Request request = get("/slow");
  request.timeout = 0ms;
  auto handler = run(request);
  EXPECT_EQ(handler->outcome->kind, TransferOutcome::Kind::Completed);
  EXPECT_EQ(handler->body, "late");
}

TEST_F(TransferTest, CancellingStopsABodyAtOnce) {
  server_->script("/long", json::Value::parse(R"([{"framing": "chunked", "pieces": [
      {"data": "first"}, {"data": "never", "pause_ms": 2000}]}])"));
  auto handler = std::make_shared<RecordingHandler>();
  const auto id = loop_->start(client_, get("/long"), handler);
  ASSERT_TRUE(handler->wait_for_body());
  const auto cancelled_at = std::chrono::steady_clock::now();
  loop_->cancel(id);
  ASSERT_TRUE(handler->wait());
  EXPECT_LT(handler->done_at - cancelled_at, 200ms);
  EXPECT_TRUE(handler->outcome->cancelled());
  EXPECT_EQ(handler->body, "first");
  EXPECT_EQ(handler->completions, 1);
}

TEST_F(TransferTest, ATokenCancelsFromAnotherThread) {
  server_->script("/held", json::Value::parse(R"([{"head_delay_ms": 3000, "body": "x"}])"));
  CancelToken token;
  auto handler = std::make_shared<RecordingHandler>();
  loop_->start(client_, get("/held"), handler, token);
  std::this_thread::sleep_for(50ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  token.cancel();
  ASSERT_TRUE(handler->wait());
  EXPECT_LT(handler->done_at - cancelled_at, 200ms);
  EXPECT_TRUE(handler->outcome->cancelled());
  EXPECT_FALSE(handler->head);
}

TEST_F(TransferTest, ACancelledTokenSendsNothing) {
  server_->script("/never", json::Value::parse(R"([{"body": "x"}])"));
  CancelToken token;
  token.cancel();
  auto handler = run(get("/never"), token);
  EXPECT_TRUE(handler->outcome->cancelled());
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(TransferTest, ABadRequestFailsWithNothingSent) {
  server_->script("/bad", json::Value::parse(R"([{"body": "x"}])"));
  struct Case {
    Request request;
    std::string message;
  };
  std::vector<Case> cases;
  Request header = get("/bad");
  header.headers = {{"x-key", "secret\r\nX-Injected: yes"}};
  cases.push_back({header, "invalid request: invalid value for header x-key"});
  Request name = get("/bad");
  name.headers = {{"bad name", "v"}};
  cases.push_back({name, "invalid request: invalid header name"});
  Request method = get("/bad");
  method.method = "GET /x";
  cases.push_back({method, "invalid request: invalid method"});
  Request url;
  url.url = "http://user:pw@bad host/";
  cases.push_back({url, "invalid request: invalid URL http://user:***@bad host/: Bad hostname"});
  Request scheme;
  scheme.url = "ftp://127.0.0.1/";
  cases.push_back({scheme, "invalid request: unsupported URL scheme ftp"});
  for (const Case& c : cases) {
    auto handler = run(c.request);
    ASSERT_TRUE(handler->outcome->failed());
    EXPECT_EQ(handler->outcome->error.kind, Kind::InvalidRequest);
    EXPECT_EQ(handler->outcome->error.message(), c.message);
  }
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(TransferTest, ARefusedConnectionFailsAsConnect) {
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  auto handler = run(request);
  ASSERT_TRUE(handler->outcome->failed());
  EXPECT_EQ(handler->outcome->error.kind, Kind::Connect) << handler->outcome->error.message();
}

TEST_F(TransferTest, TheHandlerMayStopTheBody) {
  server_->script("/big", json::Value::parse(R"([{"framing": "chunked", "pieces": [
      {"data": "0123456789"}, {"data": "abcdef", "pause_ms": 50}, {"data": "never", "pause_ms": 50}]}])"));
  auto handler = std::make_shared<RecordingHandler>();
  handler->body_action = [](std::string_view bytes) {
    return bytes == "abcdef" ? BodyAction::Stop : BodyAction::Continue;
  };
  loop_->start(client_, get("/big"), handler);
  ASSERT_TRUE(handler->wait());
  EXPECT_EQ(handler->outcome->kind, TransferOutcome::Kind::Stopped);
  EXPECT_EQ(handler->body, "0123456789abcdef");
}

TEST_F(TransferTest, ManyTransfersShareOneLoop) {
  server_->script("/many", json::Value::parse(R"([{"framing": "chunked", "pieces": [
      {"data": "a"}, {"data": "b", "pause_ms": 20}]}])"));
  std::vector<std::shared_ptr<RecordingHandler>> handlers;
  for (int i = 0; i < 40; ++i) {
    auto handler = std::make_shared<RecordingHandler>();
    loop_->start(client_, get("/many"), handler);
    handlers.push_back(handler);
  }
  for (auto& handler : handlers) {
    ASSERT_TRUE(handler->wait());
    EXPECT_EQ(handler->body, "ab");
    EXPECT_EQ(handler->completions, 1);
  }
}

}  // namespace
}  // namespace qel::http
