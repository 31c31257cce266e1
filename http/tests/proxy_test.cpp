// The proxy is the caller's decision, and final either way.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qel/http/testing/transfer_suite.hpp"

namespace qel::http {
namespace {

using testing::RecordingHandler;

class ProxyTest : public testing::TransferSuite {
 protected:
  std::shared_ptr<RecordingHandler> run(const std::string& url, const ClientOptions& options) {
    Request request;
    request.url = url;
    return run_with(client_for(options), std::move(request));
  }
};

TEST_F(ProxyTest, AllRequestsGoThroughTheGivenProxy) {
  server_->script("/via", json::Value::parse(R"([{"body": "proxied"}])"));
  ClientOptions options;
  options.proxy = server_->url("");
  auto handler = run("http://upstream.invalid/via", options);
  EXPECT_EQ(handler->body, "proxied");
  const json::Value seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]["proxied"].get<bool>());
  EXPECT_EQ(seen[0]["target"], "http://upstream.invalid/via");
}

// Without a proxy the environment is never consulted: a proxy variable that
// points at nothing changes nothing, and neither does NO_PROXY for a proxy.
TEST_F(ProxyTest, TheDecisionIsFinalWhateverTheEnvironmentSays) {
  server_->script("/direct", json::Value::parse(R"([{"body": "direct"}])"));
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_port());
  setenv("http_proxy", dead.c_str(), 1);
  setenv("HTTP_PROXY", dead.c_str(), 1);
  setenv("ALL_PROXY", dead.c_str(), 1);
  auto direct = run(server_->url("/direct"), {});
  EXPECT_EQ(direct->body, "direct");

  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  server_->script("/via", json::Value::parse(R"([{"body": "proxied"}])"));
  ClientOptions options;
  options.proxy = server_->url("");
  auto proxied = run("http://upstream.invalid/via", options);
  EXPECT_EQ(proxied->body, "proxied");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
}

TEST_F(ProxyTest, AProxyThatIsNoHttpUrlIsRefused) {
  ClientOptions options;
  options.proxy = "socks5://user:secret@127.0.0.1:1080";
  auto client = Client::create(options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(),
            "invalid proxy URL socks5://user:***@127.0.0.1:1080: an http or https URL with a "
            "host is needed");
}

TEST_F(ProxyTest, ARealProxyCarriesTheRequest) {
  auto proxy = testing::Tinyproxy::start();
  if (!proxy) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh installs it)";
  server_->script("/real", json::Value::parse(R"([{"framing": "chunked", "pieces": [
      {"data": "through "}, {"data": "tinyproxy", "pause_ms": 30}]}])"));
  ClientOptions options;
  options.proxy = proxy->url();
  auto handler = run(server_->url("/real"), options);
  EXPECT_EQ(handler->body, "through tinyproxy");
  const json::Value seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  bool via = false;
  for (const auto& header : seen[0]["headers"]) {
    if (header[0] == "Via" && header[1].get<std::string>().find("tinyproxy") != std::string::npos) {
      via = true;
    }
  }
  EXPECT_TRUE(via) << seen[0].dump();
}

}  // namespace
}  // namespace qel::http
