// Waiting exchanges: the body cap, pinned addresses and the peer guard.
#include "qel/http/exchange.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "qel/http/testing/transfer_suite.hpp"

namespace qel::http {
namespace {

class ExchangeTest : public testing::TransferSuite {};

TEST_F(ExchangeTest, TheBodyStopsAtTheCap) {
  server_->script("/big",
                  json::Value::parse(R"([{"repeat": {"data": "0123456789", "count": 100}}])"));
  for (const auto& [cap, capped] :
       {std::pair<size_t, bool>{999, true}, {1000, true}, {1001, false}}) {
    Request request;
    request.url = server_->url("/big");
    Exchange got = exchange(*loop_, client_, request, cap);
    ASSERT_TRUE(got.head);
    EXPECT_EQ(got.body.size(), std::min<size_t>(cap, 1000));
    EXPECT_EQ(got.body_capped, capped) << cap;
    EXPECT_EQ(got.outcome.kind,
              capped ? TransferOutcome::Kind::Stopped : TransferOutcome::Kind::Completed);
  }
}

TEST_F(ExchangeTest, APinnedNameConnectsToTheGivenAddress) {
  server_->script("/pinned", json::Value::parse(R"([{"body": "here"}])"));
  Request request;
  request.url = "http://pinned.invalid:" + std::to_string(server_->port()) + "/pinned";
  request.resolve = {"pinned.invalid:" + std::to_string(server_->port()) + ":127.0.0.1"};
  Exchange got = exchange(*loop_, client_, request);
  EXPECT_FALSE(got.outcome.failed()) << got.outcome.error.message();
  EXPECT_EQ(got.body, "here");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0]["host"], "pinned.invalid:" + std::to_string(server_->port()));
}

TEST_F(ExchangeTest, TheGuardSeesThePeerAndARefusalSendsNothing) {
  server_->script("/guarded", json::Value::parse(R"([{"body": "x"}])"));
  std::vector<uint32_t> seen;
  Request request;
  request.url = server_->url("/guarded");
  request.peer_guard = [&](const sockaddr* address, socklen_t) -> std::optional<std::string> {
    if (address->sa_family == AF_INET)
      seen.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    return "peer refused by the test";
  };
  Exchange got = exchange(*loop_, client_, request);
  ASSERT_TRUE(got.outcome.failed());
  EXPECT_EQ(got.outcome.error.kind, TransferError::Kind::PeerRefused);
  EXPECT_EQ(got.outcome.error.summary, "peer refused by the test");
  EXPECT_FALSE(got.head);
  EXPECT_EQ(seen, std::vector<uint32_t>{0x7f000001u});
  EXPECT_EQ(server_->requests().size(), 0u);

  request.peer_guard = [](const sockaddr*, socklen_t) { return std::optional<std::string>{}; };
  got = exchange(*loop_, client_, request);
  EXPECT_FALSE(got.outcome.failed()) << got.outcome.error.message();
  EXPECT_EQ(got.body, "x");
}

TEST(ClientErrorText, NamesTheStageAndTheUrl) {
  const TransferError redirect{
      TransferError::Kind::TooManyRedirects, "Maximum (5) redirects followed", {}};
  EXPECT_EQ(client_error_text(redirect, false, "http://a.test/x"),
            "error following redirect for url (http://a.test/x)");
  const TransferError connect{TransferError::Kind::Connect, "Couldn't connect to server",
                              "refused"};
  EXPECT_EQ(
      client_error_text(connect, false, "http://u:secret@a.test/"),
      "error sending request for url (http://u:***@a.test/): Couldn't connect to server: refused");
  const TransferError timeout{TransferError::Kind::Timeout, "Timeout was reached", {}};
  EXPECT_EQ(client_error_text(timeout, true, "http://a.test/"),
            "request or response body error for url (http://a.test/): Timeout was reached");
  const TransferError invalid{TransferError::Kind::InvalidRequest, "invalid request", "bad"};
  EXPECT_EQ(client_error_text(invalid, false, "x"), "builder error for url (x)");
}

}  // namespace
}  // namespace qel::http
