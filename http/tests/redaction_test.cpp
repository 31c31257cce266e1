// Redaction of the error texts that streams and MCP calls end with.
#include "qel/http/redaction.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

namespace qel::http {
namespace {

struct RedactionCase {
  const char* name;
  std::string text;
  std::vector<std::string> credentials;
  std::vector<std::string> projects;
  std::string expected;
};

void expect_redacted(const std::vector<RedactionCase>& cases, TextEnd end = TextEnd::Whole) {
  for (const RedactionCase& c : cases) {
    EXPECT_EQ(redact_error_text(c.text, c.credentials, c.projects, end), c.expected) << c.name;
  }
}

TEST(Redaction, MasksIdentifiersByUtf16Length) {
  EXPECT_EQ(mask_identifier(""), "");
  EXPECT_EQ(mask_identifier("abcdefgh"), "****");
  EXPECT_EQ(mask_identifier("my-project-123456"), "my-p****3456");
  // Characters outside the Basic Multilingual Plane count two units; a cut
  // through one turns its half into U+FFFD.
  EXPECT_EQ(mask_identifier("\xF0\x9F\x98\x80\xF0\x9F\x98\x80xyz\xF0\x9F\x98\x80"),
            "\xF0\x9F\x98\x80\xF0\x9F\x98\x80****yz\xF0\x9F\x98\x80");
  EXPECT_EQ(mask_identifier("\xF0\x9F\x98\x80"
                            "abcdef"
                            "\xF0\x9F\x98\x80"),
            "\xF0\x9F\x98\x80"
            "ab****ef"
            "\xF0\x9F\x98\x80");
  EXPECT_EQ(mask_identifier("abc\xF0\x9F\x98\x80"
                            "defgh"),
            "abc\xEF\xBF\xBD****efgh");
}

TEST(Redaction, AppliesTheFivePasses) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  const std::vector<RedactionCase> cases = {
      {"known project",
       "project my-project-123456 not found",
       {},
       {"my-project-123456"},
       "project my-p****3456 not found"},
      {"longest known project first", "abcdef", {}, {"abc", "abcdef"}, "****"},
      {"project key value", "projectId: 0123456789", {}, {}, "projectId: 0123****6789"},
      {"project key short value", "Project_ID=xy", {}, {}, "Project_ID=****"},
      {"placeholder values stay",
       "project id = unknown, project: NA, project: ab****cd",
       {},
       {},
       "project id = unknown, project: NA, project: ab****cd"},
      {"quoted key is no project key",
       "{\"projectId\": \"0123456789\"}",
       {},
       {},
       "{\"projectId\": \"0123456789\"}"},
      {"no word boundary", "myproject: 0123456789x", {}, {}, "myproject: 0123456789x"},
      {"ideographic space after the colon",
       "project:\xE3\x80\x80"
       "0123456789",
       {},
       {},
       "project:\xE3\x80\x80"
       "0123****6789"},
      {"known credential twice", "tok and tok", {"tok", ""}, {}, "[credential] and [credential]"},
      {"json web token", "saw " + jwt + " here", {}, {}, "saw [credential] here"},
      {"two-part token stays", "eyJhbGci.eyJzdWIi", {}, {}, "eyJhbGci.eyJzdWIi"},
      {"glued token stays", "x" + jwt, {}, {}, "x" + jwt},
      {"bearer", "Authorization: Bearer ab.c-9==", {}, {}, "Authorization: [credential]"},
      {"bearer lower case and tab", "auth bearer\tab.c-9", {}, {}, "auth [credential]"},
      {"bare bearer stays", "Bearer", {}, {}, "Bearer"},
      {"next-line character is no space", "Bearer\xC2\x85tok", {}, {}, "Bearer\xC2\x85tok"},
      // The project id inside the whole credential is masked first; the
      // access token part still goes in the credential pass.
      {"project inside credential",
       "key tok123|proj-0123456789 tok123",
       {"tok123|proj-0123456789", "tok123"},
       {"proj-0123456789"},
       "key [credential]|proj****6789 [credential]"},
      {"untouched", "nothing to see", {"secret"}, {"proj"}, "nothing to see"},
  };
  expect_redacted(cases);
}

// A known secret is found however a JSON writer spelt it; what only looks
// like one stays.
TEST(Redaction, FindsKnownSecretsInEveryJsonSpelling) {
  // Long secrets and long runs of backslashes cost their length only.
  const std::string long_secret(64 * 1024, 'k');
  std::string long_escaped;
  for (int i = 0; i < 64 * 1024; ++i) long_escaped += i % 2 == 0 ? "\\u006b" : "k";
  const std::string backslashes(1024 * 1024, '\\');
  std::string escaped_backslashes;
  for (int i = 0; i < 128 * 1024; ++i) escaped_backslashes += "\\u005c";
  const std::vector<RedactionCase> cases = {
      {"beyond the basic plane as a surrogate pair",
       "k\\uD83D\\ude00y",
       {"k\xF0\x9F\x98\x80y"},
       {},
       "[credential]"},
      {"quote and backslash", R"(a\"b\\c)", {"a\"b\\c"}, {}, "[credential]"},
      {"a line feed", R"(l1\nl2 and l1\u000Al2)", {"l1\nl2"}, {}, "[credential] and [credential]"},
      {"a stray byte stands for itself", "x\xFFy", {"x\xFFy"}, {}, "[credential]"},
      {"an escape of another character stays", "\\u0062", {"a"}, {}, "\\u0062"},
      {"the longest project first, escaped", "\\u0061bcdef", {}, {"abc", "abcdef"}, "****"},
      {"an escaped project is masked as itself",
       "on my\\u002Dproject-123456",
       {},
       {"my-project-123456"},
       "on my-p****3456"},
      {"quoted twice",
       R"({\\\"k\\\":\\\"\\\\u0074\\\\/k\\\"})",
       {"t/k"},
       {},
       R"({\\\"k\\\":\\\"[credential]\\\"})"},
      {"quoted twice, its backslashes escaped",
       R"({\"k\":\"\u005cu0074\u005c\/k-secret\"})",
       {"t/k-secret"},
       {},
       R"({\"k\":\"[credential]\"})"},
      {"quoted twice, the inner escape's letters escaped too",
       R"(\u005c\u0075\u0030\u0030\u0037\u0034/k-secret)",
       {"t/k-secret"},
       {},
       "[credential]"},
      {"quoted twice beyond the basic plane",
       R"(k-\u005cuD83D\\uDE00-secret)",
       {"k-\xF0\x9F\x98\x80-secret"},
       {},
       "[credential]"},
      {"a quoted backslash before no escape stays",
       R"(\\\\q-secret)",
       {"q-secret"},
       {},
       R"(\\\\[credential])"},
      {"a long secret in escapes", "[" + long_escaped + "]", {long_secret}, {}, "[[credential]]"},
      {"a long run of escaped backslashes",
       escaped_backslashes + "x-secret-1",
       {"x-secret-1"},
       {},
       escaped_backslashes + "[credential]"},
      {"a long run of backslashes",
       backslashes + "x",
       {"\\\\x"},
       {},
       std::string(backslashes.size() - 2, '\\') + "[credential]"},
  };
  expect_redacted(cases);
}

// A secret shorter than eight characters is masked only as a whole token.
TEST(Redaction, ShortSecretsAreMaskedOnlyAsWholeTokens) {
  const std::vector<RedactionCase> cases = {
      {"one letter",
       "http error 500: response e",
       {"e"},
       {},
       "http error 500: response [credential]"},
      {"one digit",
       "http error 401: key 1 refused",
       {"1"},
       {},
       "http error 401: key [credential] refused"},
      {"escaped, between quotes", R"({"key":"\u0031"})", {"1"}, {}, R"({"key":"[credential]"})"},
      {"inside a word stays", "dummy7x and x7dummy", {"dummy7"}, {}, "dummy7x and x7dummy"},
      {"beside punctuation", "(dummy7).", {"dummy7"}, {}, "([credential])."},
      {"eight characters inside a word", "xdummy-78y", {"dummy-78"}, {}, "x[credential]y"},
      {"a short project id", "on proj42, proj42x", {}, {"proj42"}, "on ****, proj42x"},
  };
  expect_redacted(cases);
}

// The head of a longer body may end inside a secret: its start is masked as
// the whole would be, also when the cut split an escape.
TEST(Redaction, ACutTextsTailThatBeginsASecretIsMasked) {
  const std::vector<RedactionCase> cut = {
      {"as sent", "bad key sk-live-12", {"sk-live-1234567"}, {}, "bad key [credential]"},
      {"escaped", R"(bad key sk\u002dlive-12)", {"sk-live-1234567"}, {}, "bad key [credential]"},
      {"inside an escape",
       R"(bad key sk-live\u00)",
       {"sk-live-1234567"},
       {},
       "bad key [credential]"},
      {"inside a nested escape",
       R"(bad key sk-live\\u00)",
       {"sk-live-1234567"},
       {},
       "bad key [credential]"},
      {"a project id",
       "no access to my-proj",
       {},
       {"my-project-123456"},
       "no access to my-p****3456"},
      {"a tail that begins nothing stays", "bad key sk-x", {"sk-live-1234567"}, {}, "bad key sk-x"},
      {"a short secret inside a word stays", "http error 40", {"0"}, {}, "http error 40"},
  };
  expect_redacted(cut, TextEnd::Cut);
  // A whole text keeps what merely begins a secret.
  EXPECT_EQ(redact_error_text("bad key sk-live-12", {"sk-live-1234567"}, {}), "bad key sk-live-12");
}

TEST(Redaction, SecretHeaderValuesAreCredentials) {
  RedactionContext context;
  add_secret_header_values(context, {{"Authorization", "Bearer  tok-1"},
                                     {"X-Api-Key", "k-2"},
                                     {"Cookie", "sid=3"},
                                     {"X-Session-Token", "t-4"},
                                     {"User-Agent", "agent 5"},
                                     {"X-Trace", "trace-6"},
                                     {"proxy-authorization", "Basic  "}});
  EXPECT_EQ(context.credentials,
            (std::vector<std::string>{"Bearer  tok-1", "tok-1", "sid=3", "3", "k-2", "t-4"}));
}

TEST(Redaction, CookieValuesCountWithoutTheirNames) {
  RedactionContext context;
  add_secret_header_values(context, {{"Cookie", "sid=s-77; theme = dark ;flag"}});
  EXPECT_EQ(context.credentials, (std::vector<std::string>{"sid=s-77; theme = dark ;flag",
                                                           "theme = dark ;flag", "s-77", "dark"}));
}

// Environment variables are told apart by the same names as headers.
TEST(Redaction, SecretEnvValuesAreCredentials) {
  RedactionContext context;
  add_secret_env_values(context, {{"GITHUB_TOKEN", "ghp-1"},
                                  {"PATH", "/usr/bin:/bin"},
                                  {"DB_PASSWORD", "pw-2"},
                                  {"HOME", "/home/me"}});
  EXPECT_EQ(context.credentials, (std::vector<std::string>{"pw-2", "ghp-1"}));
}

// What curl sends for a proxy's user and password, and both as written.
TEST(Redaction, ProxyPasswordsAreCredentials) {
  RedactionContext context;
  add_proxy_credentials(context, "http://us%40er:p%3Ass@127.0.0.1:3128");
  add_proxy_credentials(context, "http://user-only@127.0.0.1:3128");
  add_proxy_credentials(context, "http://127.0.0.1:3128");
  // base64 of "us@er:p:ss"
  EXPECT_EQ(context.credentials, (std::vector<std::string>{"us%40er:p%3Ass", "us@er:p:ss", "p%3Ass",
                                                           "p:ss", "dXNAZXI6cDpzcw=="}));
}

TEST(Redaction, ContextKeepsEntriesOnceAndNonEmpty) {
  RedactionContext context;
  add_known_credential(context, "a");
  add_known_credential(context, "a");
  add_known_credential(context, "");
  add_known_project_id(context, "p");
  add_known_project_id(context, "");
  EXPECT_EQ(context.credentials, std::vector<std::string>{"a"});
  EXPECT_EQ(context.project_ids, std::vector<std::string>{"p"});
}

TEST(Redaction, PinnedExpressionsAreCompiledOnceForAllThreads) {
  const re2::RE2* seen[2] = {};
  std::thread first([&] { seen[0] = &pinned_redaction_expression(PinnedExpression::Bearer); });
  std::thread second([&] { seen[1] = &pinned_redaction_expression(PinnedExpression::Bearer); });
  first.join();
  second.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(seen[0]->ok());
}

}  // namespace
}  // namespace qel::http
