// Error bodies that echo what the request carried, through the plug-in's
// real entry: a compatible provider's key and secret headers, and the
// Antigravity access token and project id, whether the body writes them as
// they were sent or as a JSON writer spelt them. No event and no final
// message shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antigravity_fixture.hpp"
#include "qel/json/writer.hpp"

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
      {"quoted inside another JSON text whose backslashes are escaped",
       R"({"detail":"{\"key\":\"\u005cu0073k-live\u005c/\u005cu00e9t\u005cu00E9-42\"}"})",
       R"({"detail":"{\"key\":\"[credential]\"}"})"},
      {"the inner escapes' letters escaped too",
       R"({"detail":"\u005c\u0075\u0030\u0030\u0037\u0033k-live/\u00e9t\u00e9-42"})",
       R"({"detail":"[credential]"})"},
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
      {"refused, quoted twice",
       text_answer(
           403, R"({"e":"{\"h\":\"hdr\u005cu002dsecret-77\",\"k\":\"px-key-000\u005cu0031\"}"})"),
       R"(http error 403: {"e":"{\"h\":\"[credential]\",\"k\":\"[credential]\"}"})"},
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
      {"quoted twice, its backslashes escaped",
       R"({"error":"{\"m\":\"\u005cu0079a29.a0-tok\u005c/9 on my\u005cu002dproject-123456\"}"})",
       R"({"error":"{\"m\":\"[credential] on my-p****3456\"}"})"},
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

// The failing request of each stream kind, with the answer scripted for
// the path it goes to; `base_url` replaces the server's own.
class SecretsStreams : public SecretsTest {
 protected:
  StreamOutcome compatible(const std::string& key, Value answer, Value options = Value::object(),
                           const std::string& base_url = "") {
    script({std::move(answer)});
    options["apiKey"] = key;
    Value body = request("proxy", std::move(options));
    if (!base_url.empty()) body["model"]["baseUrl"] = base_url + "/v1";
    return stream("proxy", body);
  }
  StreamOutcome antigravity(const std::string& token, Value answer,
                            const std::string& base_url = "") {
    Value model = catalog_model(*providers_, "antigravity");
    model["baseUrl"] = base_url.empty() ? server_->url("/") : base_url + "/";
    server_->script("/v1internal:streamGenerateContent", Value::array({std::move(answer)}));
    const Value body = {{"model", model},
                        {"context", user_context("hello")},
                        {"options", {{"apiKey", token + "|my-project-123456"}}}};
    return stream("antigravity", body);
  }
};

// What is kept of a failure body ends inside a secret: the part before the
// cut is masked as the whole secret would be, also where the cut splits one
// of its characters.
TEST_F(SecretsStreams, ASecretCutByTheBodyBoundIsHiddenToo) {
  ASSERT_EQ(load(), 0u);
  constexpr std::size_t kKept = 1024 * 1024;
  struct Case {
    const char* name;
    bool antigravity;
    std::string secret;
    std::size_t before_cut;  // bytes of the secret that fit
  };
  const std::vector<Case> cases = {
      {"a key", false, "sk-live-0123456789abcdefghij", 24},
      {"a key cut inside a character", false, "sk-live-0123456789-\xc3\xa9t\xc3\xa9", 20},
      {"an access token", true, "ya29.a0AfB-0123456789abcde", 14},
  };
  for (const Case& c : cases) {
    server_->reset();
    const Value answer = {{"status", 500},
                          {"pieces", Value::array({{{"data", "x"}, {"count", kKept - c.before_cut}},
                                                   {{"data", c.secret + " and more"}}})}};
    const StreamOutcome outcome =
        c.antigravity ? antigravity(c.secret, answer) : compatible(c.secret, answer);
    const std::string shown = std::string(kKept - c.before_cut, 'x') + "[credential]";
    EXPECT_EQ(
        final_of(outcome)["errorMessage"],
        (c.antigravity ? "Antigravity request failed: HTTP 500 " : "http error 500: ") + shown)
        << c.name;
    expect_nowhere(outcome, c.secret.substr(0, 14), c.name);
  }
}

// Configured secrets that are no key: a cookie's value echoed without its
// name, and the credentials of the proxy an http:// request went through.
TEST_F(SecretsStreams, CookieValuesAndProxyCredentialsAreHidden) {
  ASSERT_EQ(load(), 0u);
  const StreamOutcome cookie =
      compatible("px-key-0001", text_answer(401, "session ck-0123456789 expired"),
                 {{"headers", {{"Cookie", "session=ck-0123456789; theme=dark"}}}});
  EXPECT_EQ(final_of(cookie)["errorMessage"], "http error 401: session [credential] expired");
  expect_nowhere(cookie, "ck-0123456789", "cookie");

  // The scripted server answers as the forward proxy, with what it was sent.
  const std::string basic = "cXVlbC11c2VyOnByMHh5LXBhNTU=";  // "quel-user:pr0xy-pa55"
  const std::string echo =
      "got Proxy-Authorization: Basic " + basic + " (quel-user:pr0xy-pa55, password pr0xy-pa55)";
  const std::string shown =
      "got Proxy-Authorization: Basic [credential] ([credential], password [credential])";
  setenv("http_proxy",
         ("http://quel-user:pr0xy-pa55@127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
  for (const bool kind_is_antigravity : {false, true}) {
    server_->reset();
    // An http:// origin that only the proxy answers for.
    const std::string elsewhere = "http://127.0.0.1:9";
    const StreamOutcome proxied =
        kind_is_antigravity ? antigravity("ya29.tok-0001", text_answer(502, echo), elsewhere)
                            : compatible("px-key-0001", text_answer(502, echo), {}, elsewhere);
    EXPECT_EQ(final_of(proxied)["errorMessage"],
              (kind_is_antigravity ? "Antigravity request failed: HTTP 502 " : "http error 502: ") +
                  shown);
    const Value sent = server_->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]["proxied"].get<bool>());
    EXPECT_NE(json::write(sent[0]["headers"]).find("Basic " + basic), std::string::npos);
    expect_nowhere(proxied, "pr0xy-pa55", "proxy");
    expect_nowhere(proxied, basic, "proxy");
  }
  unsetenv("http_proxy");
}

// Local servers are often given a one-character dummy key; it is hidden
// where it stands alone, and the text around it stays readable.
TEST_F(SecretsTest, AOneCharacterKeyIsHiddenOnlyAsAWholeToken) {
  ASSERT_EQ(load(), 0u);
  struct Case {
    std::string key;
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"e", 500, "internal error: response refused for key e",
       "http error 500: internal error: response refused for key [credential]"},
      {"1", 401, R"({"error":"key \u0031 is not valid"})",
       R"(http error 401: {"error":"key [credential] is not valid"})"},
  };
  for (const Case& c : cases) {
    server_->reset();
    script({text_answer(c.status, c.body)});
    const StreamOutcome outcome = stream("llama-cpp", request("llama-cpp", {{"apiKey", c.key}}));
    EXPECT_EQ(final_of(outcome)["errorMessage"], c.error) << c.key;
  }
}

}  // namespace
}  // namespace qel::providers::testing
