#pragma once
// The ground the transfer suites stand on: the suite's scripted server, a
// fresh loop and a default client per test, and a helper that runs one
// transfer to its end. Header only; the test target links GoogleTest,
// qel_http and qel_http_testing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>

#include "qel/http/loop.hpp"
#include "qel/http/testing/recording_handler.hpp"
#include "qel/http/testing/server_suite.hpp"
#include "qel/http/testing/servers.hpp"

namespace qel::http::testing {

class TransferSuite : public ScriptedServerSuite<> {
 protected:
  void SetUp() override {
    ScriptedServerSuite::SetUp();
    if (HasFatalFailure()) return;
    auto loop = Loop::create();
    ASSERT_TRUE(loop) << loop.error();
    loop_ = std::move(*loop);
    auto client = Client::create({});
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
  }

  // Runs one request to its end through `client` (the suite's default when
  // null) and hands back what the handler recorded.
  std::shared_ptr<RecordingHandler> run_with(std::shared_ptr<const Client> client, Request request,
                                             std::shared_ptr<RecordingHandler> handler = nullptr,
                                             std::optional<CancelToken> token = std::nullopt) {
    if (!handler) handler = std::make_shared<RecordingHandler>();
    loop_->start(client ? std::move(client) : client_, std::move(request), handler,
                 std::move(token));
    EXPECT_TRUE(handler->wait()) << "the transfer did not complete";
    return handler;
  }

  // A client built from `options`; a test fails when they are refused.
  static std::shared_ptr<const Client> client_for(const ClientOptions& options) {
    auto client = Client::create(options);
    EXPECT_TRUE(client) << client.error();
    return client ? std::move(*client) : nullptr;
  }

  Request get(std::string_view path) const {
    Request request;
    request.url = server_->url(path);
    return request;
  }

  std::shared_ptr<Loop> loop_;
  std::shared_ptr<const Client> client_;
};

}  // namespace qel::http::testing
