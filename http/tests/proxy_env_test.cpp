// The shared proxy rules' two settings: which spelling of a variable wins,
// and the caller's text for an unsupported proxy scheme. The rules
// themselves are covered by the provider's suite.
#include "qel/http/proxy_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qel::http {
namespace {

TEST(ProxyEnvTest, TheChosenCaseWinsInOverridesAndEnvironment) {
  const EnvOverrides both{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}};
  EXPECT_EQ(*proxy_from_env({EnvCase::LowerFirst, &both}, "https://x.com"), "http://lower:1/");
  EXPECT_EQ(*proxy_from_env({EnvCase::UpperFirst, &both}, "https://x.com"), "http://upper:1/");

  ::setenv("qel_case_probe", "lower", 1);
  ::setenv("QEL_CASE_PROBE", "upper", 1);
  EXPECT_EQ(env_lookup({EnvCase::LowerFirst}, "qel_case_probe"), "lower");
  EXPECT_EQ(env_lookup({EnvCase::UpperFirst}, "qel_case_probe"), "upper");
  ::unsetenv("QEL_CASE_PROBE");
  EXPECT_EQ(env_lookup({EnvCase::UpperFirst}, "qel_case_probe"), "lower");
  ::unsetenv("qel_case_probe");

  const EnvOverrides excluded{
      {"NO_PROXY", ".example.com"}, {"no_proxy", ""}, {"HTTP_PROXY", "http://p:1"}};
  EXPECT_EQ(*proxy_from_env({EnvCase::UpperFirst, &excluded}, "http://a.example.com"),
            std::nullopt);
  EXPECT_EQ(*proxy_from_env({EnvCase::LowerFirst, &excluded}, "http://a.example.com"),
            "http://p:1/");
}

TEST(ProxyEnvTest, AnUnsupportedSchemeGetsTheCallersText) {
  const EnvOverrides socks{{"ALL_PROXY", "socks5://p:1080"}};
  auto choice = proxy_from_env({EnvCase::UpperFirst, &socks, "no such proxy."}, "http://x.com");
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error(), "no such proxy. Got socks5:");
}

}  // namespace
}  // namespace qel::http
