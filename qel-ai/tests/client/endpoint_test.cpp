// The request URL made from the model's base, the API key's sources and the
// request headers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qel/ai/openai_completions.hpp"

namespace qel::ai {
namespace {

TEST(ChatCompletionsUrl, AddsThePathTheBaseNeeds) {
  struct Case {
    const char* base;
    const char* url;
  };
  const Case cases[] = {
      {"https://api.x.com/v1", "https://api.x.com/v1/chat/completions"},
      {"https://api.x.com/v1/", "https://api.x.com/v1/chat/completions"},
      {"https://api.x.com/v3beta", "https://api.x.com/v3beta/chat/completions"},
      {"https://api.x.com/v10ab-c_d", "https://api.x.com/v10ab-c_d/chat/completions"},
      {"https://api.x.com", "https://api.x.com/v1/chat/completions"},
      {"https://api.x.com/api", "https://api.x.com/api/v1/chat/completions"},
      {"https://api.x.com/openai", "https://api.x.com/openai/v1/chat/completions"},
      {"https://api.x.com/V1", "https://api.x.com/V1/v1/chat/completions"},
      {"https://api.x.com/v", "https://api.x.com/v/v1/chat/completions"},
      {"https://api.x.com/v2.1", "https://api.x.com/v2.1/v1/chat/completions"},
      {"https://api.x.com/v1/chat/completions//", "https://api.x.com/v1/chat/completions"},
      {"/chat/completions", "/chat/completions"},
      {"", "/v1/chat/completions"},
  };
  for (const Case& c : cases) EXPECT_EQ(chat_completions_url(c.base), c.url) << c.base;
}

TEST(ApiKey, OptionsThenProviderThenAllowedEnvironment) {
  StreamOptions options;
  setenv("OPENAI_API_KEY", "env-key", 1);
  EXPECT_EQ(resolve_api_key(std::nullopt, options, false), std::nullopt);
  EXPECT_EQ(resolve_api_key(std::nullopt, options, true), "env-key");
  EXPECT_EQ(resolve_api_key("provider-key", options, true), "provider-key");
  options.apiKey = "";
  EXPECT_EQ(resolve_api_key("provider-key", options, true), "");
  setenv("OPENAI_API_KEY", "", 1);
  EXPECT_EQ(resolve_api_key(std::nullopt, StreamOptions{}, true), std::nullopt);
  unsetenv("OPENAI_API_KEY");
}

TEST(Headers, OneEntryPerNameWhateverTheCase) {
  HeaderMap headers;
  set_header(headers, "X-Thing", "model");
  set_header(headers, "x-thing", "options");
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers.at("x-thing"), "options");
  set_header(headers, "X-THING", std::nullopt);
  EXPECT_TRUE(headers.empty());

  set_header(headers, "Authorization", "Basic abc");
  set_authorization(headers, std::nullopt);
  EXPECT_EQ(headers.at("Authorization"), "Basic abc");
  EXPECT_TRUE(has_auth_header(headers));
  set_authorization(headers, "");
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers.at("authorization"), "Bearer ");

  EXPECT_TRUE(has_auth_header({{"X-API-KEY", "k"}}));
  EXPECT_FALSE(has_auth_header({{"x-api-keys", "k"}, {"authorizatio", "k"}}));
}

}  // namespace
}  // namespace qel::ai
