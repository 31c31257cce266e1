// Redirects are followed by the layer, hop by hop, under the handler's eye.
#include <gtest/gtest.h>

#include "server_suite.hpp"

namespace qel::http {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHandler;

class RedirectTest : public testing::ServerSuite {
 protected:
  std::shared_ptr<RecordingHandler> run(Request request, const ClientOptions& options = {},
                                        std::shared_ptr<RecordingHandler> handler = nullptr) {
    return run_with(client_for(options), std::move(request), std::move(handler));
  }

  void redirect(std::string_view from, int status, const std::string& to) {
    json::Value attempt = json::Value::object();
    attempt["status"] = status;
    attempt["headers"] = json::Value::array({json::Value::array({"Location", to})});
    attempt["body"] = "moved";
    server_->script(from, json::Value::array({attempt}));
  }
};

TEST_F(RedirectTest, MethodAndBodyFollowTheStatus) {
  struct Case {
    int status;
    const char* method;
  };
  for (const Case c : {Case{301, "GET"}, Case{302, "GET"}, Case{303, "GET"}, Case{307, "POST"},
                       Case{308, "POST"}}) {
    server_->reset();
    redirect("/from", c.status, "/to");
    server_->script("/to", json::Value::parse(R"([{"body": "arrived"}])"));
    Request request;
    request.method = "POST";
    request.url = server_->url("/from");
    request.headers = {{"content-type", "application/json"}};
    request.body = std::string("{}");
    auto handler = run(request);
    EXPECT_EQ(handler->head->status, 200) << c.status;
    EXPECT_EQ(handler->body, "arrived");
    EXPECT_EQ(handler->head->redirects, 1);
    EXPECT_EQ(handler->head->url, server_->url("/to"));
    ASSERT_EQ(handler->steps.size(), 1u);
    EXPECT_EQ(handler->steps[0].method, c.method);
    const json::Value seen = server_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["method"], c.method) << c.status;
    EXPECT_EQ(seen[1]["body"], std::string(c.method) == "POST" ? "{}" : "");
  }
}

TEST_F(RedirectTest, TooManyRedirectsFail) {
  redirect("/loop", 302, "/loop");
  Request request;
  request.url = server_->url("/loop");
  request.max_redirects = 3;
  auto handler = run(request);
  ASSERT_TRUE(handler->outcome->failed());
  EXPECT_EQ(handler->outcome->error.kind, TransferError::Kind::TooManyRedirects);
  EXPECT_EQ(handler->outcome->error.message(), "Maximum (3) redirects followed");
  EXPECT_EQ(server_->requests().size(), 4u);
}

TEST_F(RedirectTest, NoRedirectsHandsTheRedirectBack) {
  redirect("/from", 302, "/to");
  Request request;
  request.url = server_->url("/from");
  ClientOptions options;
  options.max_redirects = 0;
  auto handler = run(request, options);
  EXPECT_EQ(handler->head->status, 302);
  EXPECT_EQ(*handler->head->header("location"), "/to");
  EXPECT_EQ(handler->body, "moved");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(RedirectTest, TheHandlerJudgesEveryHopBeforeItIsRequested) {
  redirect("/from", 302, "http://127.0.0.1:9/elsewhere");
  Request request;
  request.url = server_->url("/from");
  auto handler = std::make_shared<RecordingHandler>();
  handler->redirect = [](const RedirectStep& step) {
    return RedirectVerdict{RedirectVerdict::Kind::Refuse, "refused hop to " + step.to};
  };
  run(request, {}, handler);
  ASSERT_TRUE(handler->outcome->failed());
  EXPECT_EQ(handler->outcome->error.kind, TransferError::Kind::RedirectRefused);
  EXPECT_EQ(handler->outcome->error.message(), "refused hop to http://127.0.0.1:9/elsewhere");
}

TEST_F(RedirectTest, ACrossOriginHopLeavesCredentialsBehind) {
  const std::string other = "http://localhost:" + std::to_string(server_->port()) + "/to";
  redirect("/from", 302, other);
  server_->script("/to", json::Value::parse(R"([{"body": "arrived"}])"));
  Request request;
  request.url = server_->url("/from");
  request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"X-Keep", "1"}};
  auto handler = run(request);
  EXPECT_EQ(handler->body, "arrived");
  const json::Value seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  auto has = [](const json::Value& request, std::string_view name) {
    for (const auto& header : request["headers"]) {
      if (header[0] == name) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(seen[0], "Authorization"));
  EXPECT_FALSE(has(seen[1], "Authorization"));
  EXPECT_FALSE(has(seen[1], "Cookie"));
  EXPECT_TRUE(has(seen[1], "X-Keep"));
}

}  // namespace
}  // namespace qel::http
