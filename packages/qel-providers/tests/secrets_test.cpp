// Error bodies that echo what the request carried, through the plug-in's
// real entry: a compatible provider's key and secret headers, and the
// Antigravity access token and project id, whether the body writes them as
// they were sent or as a JSON writer spelt them. No event and no final
// message shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antigravity_fixture.hpp"

namespace qel::providers::testing {
namespace {

using SecretsTest = AntigravityTest;

struct Echo {
  const char* name;
  std::string body;   // the failure body the server answers
  std::string shown;  // the body as the error text shows it
};

// Every event the host heard, and the final message, without `secret`.
void expect_nowhere(const StreamOutcome& outcome, const std::string& secret, const char* name) {
  for (const std::string& event : outcome.events)
    EXPECT_EQ(event.find(secret), std::string::npos) << name << ": " << event;
  EXPECT_EQ(outcome.final_message.find(secret), std::string::npos) << name;
}

TEST_F(SecretsTest, ACompatibleProvidersKeyIsHiddenInEverySpelling) {
  ASSERT_EQ(load(), 0u);
  const std::string key = "sk-live/\xc3\xa9t\xc3\xa9-42";
  const std::vector<Echo> echoes = {
      {"as sent", "invalid key " + key, "invalid key [credential]"},
      {"solidus escaped", R"({"error":{"message":"invalid key sk-live\/\u00e9t\u00e9-42"}})",
       R"({"error":{"message":"invalid key [credential]"}})"},
      {"every character escaped, hex in either case",
       R"({"error":"\u0073\u006B\u002d\u006c\u0069\u0076\u0065\u002F\u00E9\u0074\u00e9\u002d\u0034\u0032"})",
       R"({"error":"[credential]"})"},
      {"quoted inside another JSON text",
       R"({"detail":"{\"key\":\"sk-live\\\/\\u00e9t\\u00e9-42\"}"})",
       R"({"detail":"{\"key\":\"[credential]\"}"})"},
      {"the authorization header", "header Authorization: Bearer " + key,
       "header Authorization: Bearer [credential]"},
      {"a near miss stays", "invalid key sk-live/\xc3\xa9t\xc3\xa9-43",
       "invalid key sk-live/\xc3\xa9t\xc3\xa9-43"},
  };
  for (const Echo& echo : echoes) {
    server_->reset();
    script({text_answer(401, echo.body)});
    const StreamOutcome outcome = stream("deepseek", request("deepseek", {{"apiKey", key}}));
    const Value message = final_of(outcome);
    EXPECT_EQ(message["stopReason"], "error") << echo.name;
    EXPECT_EQ(message["errorMessage"], "http error 401: " + echo.shown) << echo.name;
    expect_nowhere(outcome, key, echo.name);
  }
}

// The key and a secret header sent by the proxy provider, echoed by a
// refused request and by an error chunk of an accepted stream.
TEST_F(SecretsTest, SecretHeadersAndStreamErrorsAreHiddenToo) {
  ASSERT_EQ(load(), 0u);
  const Value options = {{"apiKey", "px-key-0001"},
                         {"headers", {{"X-Api-Key", "hdr-secret-77"}, {"X-Trace", "trace-1"}}}};
  struct Case {
    const char* name;
    Value answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused",
       text_answer(403, R"(x-api-key hdr-secret-\u0037\u0037 and px-key-0001 for trace-1)"),
       "http error 403: x-api-key [credential] and [credential] for trace-1"},
      {"stream error chunk",
       sse_answer({sse_event(R"({"error":{"message":"bad key px\u002dkey-0001"}})")}),
       "bad key [credential]"},
  };
  for (const Case& c : cases) {
    server_->reset();
    script({c.answer});
    const StreamOutcome outcome = stream("proxy", request("proxy", options));
    EXPECT_EQ(final_of(outcome)["errorMessage"], c.error) << c.name;
    expect_nowhere(outcome, "hdr-secret-77", c.name);
    expect_nowhere(outcome, "px-key-0001", c.name);
  }
}

TEST_F(SecretsTest, TheAntigravityTokenAndProjectIdAreHiddenInEverySpelling) {
  ASSERT_EQ(load(), 0u);
  const std::string token = "ya29.a0-tok/9";
  const std::string project = "my-project-123456";
  const std::vector<Echo> echoes = {
      {"as sent", "token " + token + " has no access to " + project,
       "token [credential] has no access to my-p****3456"},
      {"solidus escaped",
       R"({"error":{"message":"token ya29.a0-tok\/9 has no access to projects\/my-project-123456"}})",
       R"({"error":{"message":"token [credential] has no access to projects\/my-p****3456"}})"},
      {"characters escaped",
       R"({"error":"\u0079a29.a0\u002Dtok\u002f9 on my\u002dproject-12345\u0036"})",
       R"({"error":"[credential] on my-p****3456"})"},
      {"the whole key, escaped", R"({"key":"ya29.a0-tok\/9\u007cmy-project-123456"})",
       R"({"key":"[credential]\u007cmy-p****3456"})"},
  };
  Value model = catalog_model(*providers_, "antigravity");
  model["baseUrl"] = server_->url("/");
  for (const Echo& echo : echoes) {
    server_->reset();
    server_->script("/v1internal:streamGenerateContent",
                    Value::array({text_answer(403, echo.body)}));
    const Value body = {{"model", model},
                        {"context", user_context("hello")},
                        {"options", {{"apiKey", token + "|" + project}}}};
    const StreamOutcome outcome = stream("antigravity", body);
    const Value message = final_of(outcome);
    EXPECT_EQ(message["stopReason"], "error") << echo.name;
    EXPECT_EQ(message["errorMessage"], "Antigravity request failed: HTTP 403 " + echo.shown)
        << echo.name;
    expect_nowhere(outcome, token, echo.name);
    expect_nowhere(outcome, project, echo.name);
  }
}

}  // namespace
}  // namespace qel::providers::testing
