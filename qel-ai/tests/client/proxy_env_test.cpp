// The proxy rules, read from overrides so that no test changes the process
// environment (the rules read the environment only for names not given).
#include <gtest/gtest.h>

#include <cstdlib>

#include "qel/ai/http_client.hpp"

namespace qel::ai {
namespace {

class ProxyRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any proxy variable of the machine would leak into the rules.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
  }

  Result<ProxyChoice> choose(const std::string& target, EnvOverrides env) {
    return proxy_from_env(target, &env);
  }
};

TEST_F(ProxyRules, ChoosesBySchemeThenAllProxy) {
  struct Case {
    EnvOverrides env;
    std::string target;
    ProxyChoice proxy;
  };
  const Case cases[] = {
      {{}, "https://api.example.com/v1", std::nullopt},
      {{{"https_proxy", "http://p:8080"}}, "https://api.example.com", "http://p:8080/"},
      {{{"HTTPS_PROXY", "http://P:8080"}}, "https://api.example.com", "http://p:8080/"},
      {{{"http_proxy", "http://p:1"}}, "https://api.example.com", std::nullopt},
      // A bare host and port takes the target's scheme.
      {{{"all_proxy", "proxy.local:3128"}}, "https://x.com", "https://proxy.local:3128/"},
      {{{"all_proxy", "proxy.local:3128"}}, "http://x.com", "http://proxy.local:3128/"},
      // An empty lower-case variable hides the upper-case one.
      {{{"http_proxy", ""}, {"HTTP_PROXY", "http://p:1"}, {"all_proxy", "http://all:2"}},
       "http://x.com",
       "http://all:2/"},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "http://p:1"}}, "http://x.com", std::nullopt},
      // Only the scheme of the proxy is looked at.
      {{{"https_proxy", "https://p:9/some/path"}}, "https://x.com", "https://p:9/some/path"},
      // A URL without a host gets no proxy.
      {{{"all_proxy", "http://p:1"}}, "mailto:someone@x.com", std::nullopt},
  };
  for (const Case& c : cases) {
    auto proxy = choose(c.target, c.env);
    ASSERT_TRUE(proxy) << c.target << ": " << proxy.error();
    EXPECT_EQ(*proxy, c.proxy) << c.target;
  }
}

TEST_F(ProxyRules, RefusesSocksAndUnreadableUrlsWithMaskedPasswords) {
  for (const char* scheme : {"socks5", "socks5h", "socks4a", "ftp"}) {
    auto proxy = choose("https://x.com", {{"https_proxy", std::string(scheme) + "://u:pw@h:1"}});
    ASSERT_FALSE(proxy) << scheme;
    EXPECT_EQ(proxy.error(),
              "Unsupported proxy protocol. SOCKS and PAC proxy URLs are not supported; use an "
              "HTTP or HTTPS proxy URL. Got " +
                  std::string(scheme) + ":");
  }
  auto bad_proxy = choose("https://x.com", {{"https_proxy", "http://user:secret@bad host:1"}});
  ASSERT_FALSE(bad_proxy);
  EXPECT_EQ(bad_proxy.error(), "invalid proxy URL http://user:***@bad host:1: Bad hostname");
  auto bad_target = choose("https://user:secret@bad host/", {});
  ASSERT_FALSE(bad_target);
  EXPECT_EQ(bad_target.error(), "invalid target URL https://user:***@bad host/: Bad hostname");
}

TEST_F(ProxyRules, NoProxyEntries) {
  struct Case {
    std::string no_proxy;
    std::string host;
    uint16_t port;
    bool excluded;
  };
  const Case cases[] = {
      {"", "x.com", 443, false},
      {"*", "x.com", 443, true},
      {"a.com, *", "x.com", 443, true},
      {".example.com", "api.example.com", 443, true},
      {".example.com", "example.com", 443, false},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, false},
      {"*.example.com", "api.example.com", 443, true},
      {"*ample.com", "example.com", 443, true},
      {"example.com:443", "example.com", 443, true},
      {"example.com:8443", "example.com", 443, false},
      {"example.com:0", "example.com", 443, true},
      {"example.com:70000", "example.com", 443, true},
      {"example.com:", "example.com", 443, true},
      {"EXAMPLE.com", "Example.COM", 443, true},
      {"a.com\tb.com\nexample.com", "example.com", 443, true},
      {"a.com\rexample.com", "example.com", 443, false},
      {" \rexample.com\r ", "example.com", 443, true},
      {"[::1]:8080", "[::1]", 8080, true},
  };
  for (const Case& c : cases) {
    EnvOverrides env{{"no_proxy", c.no_proxy}};
    EXPECT_EQ(no_proxy_matches(c.host, c.port, &env), c.excluded) << c.no_proxy << " " << c.host;
  }
}

TEST_F(ProxyRules, NoProxyUsesTheSchemesDefaultPort) {
  EnvOverrides env{{"https_proxy", "http://p:1"}, {"no_proxy", "x.com:443"}};
  EXPECT_EQ(*proxy_from_env("https://x.com/v1", &env), std::nullopt);
  EXPECT_EQ(*proxy_from_env("https://x.com:8443/v1", &env), "http://p:1/");
}

TEST_F(ProxyRules, LookupPrefersOverridesThenLowerCase) {
  setenv("qel_test_var", "lower", 1);
  setenv("QEL_TEST_VAR", "upper", 1);
  EXPECT_EQ(env_lookup(nullptr, "QEL_test_var"), "lower");
  EnvOverrides env{{"QEL_TEST_VAR", "override"}};
  EXPECT_EQ(env_lookup(&env, "qel_test_var"), "override");
  unsetenv("qel_test_var");
  EXPECT_EQ(env_lookup(nullptr, "qel_test_var"), "upper");
  setenv("QEL_TEST_VAR", "\xff", 1);
  EXPECT_EQ(env_lookup(nullptr, "qel_test_var"), "");
  unsetenv("QEL_TEST_VAR");
}

TEST_F(ProxyRules, TheClientCarriesTheChoice) {
  EnvOverrides env{{"https_proxy", "http://p:3128"}};
  auto client = build_ai_http_client("https://api.example.com/v1", std::nullopt, &env);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->options().proxy, "http://p:3128/");
  EXPECT_EQ((*client)->options().max_redirects, 10);
  EXPECT_EQ((*client)->options().idle_connection_timeout.count(), 300000);
  EnvOverrides socks{{"all_proxy", "socks5h://h:1"}};
  auto refused = build_ai_http_client("https://x.com", std::nullopt, &socks);
  EXPECT_FALSE(refused);
}

TEST(UserAgent, AddedOnlyWhenNoneInAnyCase) {
  HeaderMap headers;
  EXPECT_TRUE(ensure_user_agent(headers));
  EXPECT_EQ(headers.at("user-agent"), default_user_agent());
  EXPECT_TRUE(default_user_agent().starts_with("qel/0.8.3 (linux; "));
  HeaderMap own{{"User-Agent", "mine"}};
  EXPECT_FALSE(ensure_user_agent(own));
  EXPECT_EQ(own.size(), 1u);
  EXPECT_EQ(own.at("User-Agent"), "mine");
}

}  // namespace
}  // namespace qel::ai
