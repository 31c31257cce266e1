// Redirects are followed by the layer, hop by hop, under the handler's eye.
#include <gtest/gtest.h>

#include "qel/http/testing/transfer_suite.hpp"

namespace qel::http {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHandler;

class RedirectTest : public testing::TransferSuite {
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

// Another origin (the same server under another host name) never receives
// a request that carries a body or headers of the caller's; the redirect
// comes back as the answer. A bare GET follows it, and every request follows
// a hop within its origin.
TEST_F(RedirectTest, ARedirectToAnotherOriginIsFollowedOnlyByABareRequest) {
  const std::string other = "http://localhost:" + std::to_string(server_->port()) + "/to";
  struct Case {
    const char* name;
    const char* method;
    Headers headers;
    std::optional<std::string> body;
    int status;
    bool followed;
  };
  const Case cases[] = {
      {"api key and body",
       "POST",
       {{"x-api-key", "secret"}, {"content-type", "application/json"}},
       std::string("{\"messages\":[]}"),
       307,
       false},
      {"body alone", "POST", {}, std::string("{}"), 308, false},
      {"body lost to a 303", "POST", {}, std::string("{}"), 303, false},
      {"authorization", "GET", {{"Authorization", "Bearer secret"}}, std::nullopt, 302, false},
      {"cookie", "GET", {{"Cookie", "c=1"}}, std::nullopt, 301, false},
      {"agent and accept",
       "GET",
       {{"User-Agent", "t/1"}, {"Accept", "*/*"}},
       std::nullopt,
       302,
       true},
  };
  for (const Case& c : cases) {
    server_->reset();
    redirect("/from", c.status, other);
    server_->script("/to", json::Value::parse(R"([{"body": "arrived"}])"));
    Request request;
    request.method = c.method;
    request.url = server_->url("/from");
    request.headers = c.headers;
    request.body = c.body;
    auto handler = run(request);
    ASSERT_TRUE(handler->head) << c.name;
    const json::Value seen = server_->requests();
    if (c.followed) {
      EXPECT_EQ(handler->head->status, 200) << c.name;
      EXPECT_EQ(handler->body, "arrived") << c.name;
      ASSERT_EQ(seen.size(), 2u) << c.name;
      EXPECT_EQ(seen[1]["host"], "localhost:" + std::to_string(server_->port()));
      continue;
    }
    EXPECT_FALSE(handler->outcome->failed()) << c.name;
    EXPECT_EQ(handler->head->status, c.status) << c.name;
    const std::string* location = handler->head->header("location");
    EXPECT_EQ(location ? *location : "<absent>", other) << c.name;
    EXPECT_EQ(handler->body, "moved") << c.name;
    EXPECT_EQ(handler->head->redirects, 0) << c.name;
    EXPECT_TRUE(handler->steps.empty()) << c.name;
    EXPECT_EQ(seen.size(), 1u) << c.name;
  }

  // Within the origin the hop is followed with everything; the hop out of
  // it then stops the chain.
  server_->reset();
  redirect("/from", 307, "/middle");
  redirect("/middle", 307, other);
  Request request;
  request.method = "POST";
  request.url = server_->url("/from");
  request.headers = {{"x-api-key", "secret"}};
  request.body = std::string("{}");
  auto handler = run(request);
  EXPECT_EQ(handler->head->status, 307);
  EXPECT_EQ(handler->head->redirects, 1);
  EXPECT_EQ(handler->head->url, server_->url("/middle"));
  const json::Value seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["path"], "/middle");
  EXPECT_EQ(seen[1]["body"], "{}");
}

}  // namespace
}  // namespace qel::http
