// The Antigravity sign-in through the real entry: the handler's errors, the
// begin step's URL, pending logins, the code exchange with its user-info and
// project lookups, refresh and revoke, each against scripted servers that
// record every request whole.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <thread>

#include "antigravity_fixture.hpp"

namespace qel::providers::testing {
namespace {

using AntigravityAuthTest = AntigravityTest;

// The reply to a callback whose state matches no pending login, whether that login was pushed out,
// already used or unknown, or the URL carries no state.
constexpr const char* kForeign =
    "This login code belongs to a different login attempt; start again";

// Recomputes the S256 challenge from a verifier independently of the provider, so a test can tell
// which login's verifier was sent.
std::string base64url_sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The 32 digest bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating zero, so
  // 45 bytes are needed.
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, sizeof digest);
  std::string encoded(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  // The URL-safe alphabet differs from plain base64 in these two characters. The padding has to go
  // as well, since the challenge is compared as text.
  for (char& c : encoded) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return encoded;
}

// 32 bytes in base64url without padding take 43 characters, which is the form the state, the
// verifier and the challenge share.
bool url_safe_43(const std::string& text) {
  if (text.size() != 43) return false;
  // The cast matters because isalnum is undefined for a negative char.
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Whole seconds, cut off and not rounded, so an expiry can be compared with readings taken before
// and after a call.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(AntigravityAuthTest, HandlerRefusesBadRequests) {
  ASSERT_EQ(load(), 0u);
  // The table below keeps pointers into this string, so it has to outlive the cases.
  const std::string action_text = "OAuth action must be one of begin, exchange, refresh, revoke";
  struct Case {
    const char* request;
    const char* message;
  };
  // Text that does not parse is refused before the action is looked at, and the action must match
  // exactly, without case folding or trimming. A refresh does not fall back to the access token,
  // and a revoke fails when the refresh text has an empty first part and the access text is empty.
  // A callback URL with a state but no code counts as empty input.
  const Case cases[] = {
      {"{", "invalid OAuth request"},
      {"", "invalid OAuth request"},
      {"[]", action_text.c_str()},
      {"{}", action_text.c_str()},
      {R"({"action":"Begin"})", action_text.c_str()},
      {R"({"action":"begin "})", action_text.c_str()},
      {R"({"action":5})", action_text.c_str()},
      {R"({"action":"refresh","input":{"credential":{"refresh":"","access":"tok|p"}}})",
       "Antigravity has no stored refresh credential"},
      {R"({"action":"refresh","input":{"credential":{"refresh":7}}})",
       "Antigravity has no stored refresh credential"},
      {R"({"action":"revoke","input":{"credential":{"refresh":"|p","access":""}}})",
       "Antigravity has no credential to revoke"},
      {R"({"action":"exchange","input":{"value":"   "}})", "Antigravity OAuth input is empty"},
      {R"({"action":"exchange","input":{"value":"http://localhost:51121/oauth-callback?state=x"}})",
       "Antigravity OAuth input is empty"},
      {"{\"action\":\"begin\",\"x\":\"\xff\"}", "Antigravity OAuth panicked"},
  };
  for (const Case& c : cases) {
    auto [reply, result] = auth_text(c.request);
    EXPECT_EQ(result, 1u) << c.request;
    // The whole envelope is compared, so an added member or a changed version fails here as well.
    EXPECT_EQ(json::write(reply),
              json::write(
                  Value{{"version", 1}, {"kind", "error"}, {"payload", {{"message", c.message}}}}))
        << c.request;
  }
  // Nothing was sent for any of them, and the handler still serves.
  EXPECT_TRUE(server_->requests().empty());
  // A successful begin after the run of errors shows that none of them left the handler unusable,
  // including the request with a byte that is not UTF-8.
  EXPECT_FALSE(begin().empty());

  auto no_slot = providers_->auth(R"({"action":"begin"})", true);
  ASSERT_TRUE(no_slot.ok());
  // Result 2 is distinct from the 1 of an ordinary error: here no reply was written, so there is
  // no message to read.
  EXPECT_EQ(no_slot->result, 2u);
  EXPECT_FALSE(no_slot->reply_written);
}

TEST_F(AntigravityAuthTest, BeginBuildsThePkceUrl) {
  ASSERT_EQ(load(), 0u);
  auto [reply, result] = auth(Value{{"action", "begin"}});
  ASSERT_EQ(result, 0u);
  const Value& display = reply["payload"]["display"];
  // The URL has random parts, so it is taken from the reply and put back into the expected value.
  // The envelope is checked here and the URL itself below.
  const std::string url = display["url"];
  EXPECT_EQ(json::write(reply),
            json::write(Value{
                {"version", 1},
                {"kind", "interaction"},
                {"payload",
                 {{"display",
                   {{"title", "Connect Google Antigravity"},
                    {"url", url},
                    {"instructions", Value::array({"Open the URL, sign in, then paste the callback "
                                                   "URL or the code."})}}}}}}));
  // The start is compared as raw text because decoding would hide a different origin or a
  // different first parameter.
  ASSERT_EQ(url.rfind("https://accounts.google.com/o/oauth2/v2/auth?client_id=client-1.apps&", 0),
            0u)
      << url;
  EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2Flocalhost%3A51121%2Foauth-callback&"),
            std::string::npos);
  // The blanks between scopes are written as "+", as in form encoding, and not as %20. The decoded
  // comparison further down cannot see this.
  EXPECT_NE(url.find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-platform+https%3A"),
            std::string::npos);
  EXPECT_TRUE(
      url.ends_with("&state=" + form_value(url, "state") + "&access_type=offline&prompt=consent"))
      << url;
  // The order of the parameters is part of what is checked, so they are gathered as a list and not
  // as a map.
  std::vector<std::string> keys;
  for (auto& [key, value] : form_pairs(url)) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "scope",
                                            "code_challenge", "code_challenge_method", "state",
                                            "access_type", "prompt"}));
  EXPECT_EQ(form_value(url, "scope"),
            "https://www.googleapis.com/auth/cloud-platform "
            "https://www.googleapis.com/auth/userinfo.email "
            "https://www.googleapis.com/auth/userinfo.profile "
            "https://www.googleapis.com/auth/cclog "
            "https://www.googleapis.com/auth/experimentsandconfigs");
  EXPECT_EQ(form_value(url, "code_challenge_method"), "S256");
  const std::string state = form_value(url, "state");
  const std::string challenge = form_value(url, "code_challenge");
  EXPECT_TRUE(url_safe_43(state)) << state;
  EXPECT_TRUE(url_safe_43(challenge)) << challenge;
  // A second begin must draw new random values. It does not replace the first login, whose state
  // is still used in the exchange below.
  const std::string second = begin();
  EXPECT_NE(form_value(second, "state"), state);
  EXPECT_NE(form_value(second, "code_challenge"), challenge);

  // The verifier the exchange sends is the one the challenge was made from.
  server_->script("/token", Value::array({text_answer(400)}));
  (void)exchange(callback("c", state));
  // The refusal with 400 does not matter here: the verifier is in the request, which is recorded
  // whatever the answer is.
  const auto token = requests_to(*server_, "/token");
  ASSERT_EQ(token.size(), 1u);
  const std::string verifier = form_value(token[0]["body"].get<std::string>(), "code_verifier");
  EXPECT_TRUE(url_safe_43(verifier)) << verifier;
  // This is the check the authorization server would make: the hash of the verifier must equal the
  // challenge sent at the start.
  EXPECT_EQ(base64url_sha256(verifier), challenge);
}

// The settings are read from the environment at each call, so changing a variable after load()
// takes effect with the next request.
TEST_F(AntigravityAuthTest, BeginNeedsTheClientConfiguration) {
  ASSERT_EQ(load(), 0u);
  const std::string not_configured =
      "Antigravity OAuth is not configured: set QEL_ANTIGRAVITY_OAUTH_CLIENT_ID and "
      "QEL_ANTIGRAVITY_OAUTH_CLIENT_SECRET when building qel-providers, or export both in the "
      "runtime environment.";
  struct Case {
    const char* id;      // null: unset
    const char* secret;  // null: unset
  };
  // Either half may be missing, and a blank value counts as missing. Blank includes U+3000, so the
  // check uses a wider set than the ASCII spaces.
  const Case cases[] = {{nullptr, nullptr},
                        {"   ", kClientSecret},
                        {kClientId, ""},
                        {kClientId, nullptr},
                        {"\t\xe3\x80\x80", kClientSecret}};
  for (const Case& c : cases) {
    c.id ? setenv("QEL_ANTIGRAVITY_OAUTH_CLIENT_ID", c.id, 1)
         : unsetenv("QEL_ANTIGRAVITY_OAUTH_CLIENT_ID");
    c.secret ? setenv("QEL_ANTIGRAVITY_OAUTH_CLIENT_SECRET", c.secret, 1)
             : unsetenv("QEL_ANTIGRAVITY_OAUTH_CLIENT_SECRET");
    EXPECT_EQ(error_of(Value{{"action", "begin"}}), not_configured) << (c.id ? c.id : "unset");
  }
  // The last case left the client id blank, so both values are restored. Otherwise the
  // configuration error would hide the origin error.
  setenv("QEL_ANTIGRAVITY_OAUTH_CLIENT_ID", kClientId, 1);
  setenv("QEL_ANTIGRAVITY_OAUTH_CLIENT_SECRET", kClientSecret, 1);
  // Plain http is accepted for loopback hosts, and this host is not one.
  setenv("QEL_ANTIGRAVITY_AUTHORIZE_ORIGIN", "http://accounts.example", 1);
  EXPECT_EQ(error_of(Value{{"action", "begin"}}),
            "Antigravity setting QEL_ANTIGRAVITY_AUTHORIZE_ORIGIN is not a usable origin (https, "
            "or http on loopback)");
  // An exchange with an unusable origin sends nothing and keeps the login.
  unsetenv("QEL_ANTIGRAVITY_AUTHORIZE_ORIGIN");
  // This begin works because the unusable origin has just been removed. Its state is used for both
  // exchanges below.
  const std::string state = form_value(begin(), "state");
  // The host is loopback, so http alone would pass. The user part before the "@" is what makes the
  // origin unusable.
  setenv("QEL_ANTIGRAVITY_OAUTH_ORIGIN", "http://user@127.0.0.1:1", 1);
  EXPECT_EQ(error_of(Value{{"action", "exchange"}, {"input", {{"value", callback("c", state)}}}}),
            "Antigravity setting QEL_ANTIGRAVITY_OAUTH_ORIGIN is not a usable origin (https, or "
            "http on loopback)");
  setenv("QEL_ANTIGRAVITY_OAUTH_ORIGIN", server_->url("").c_str(), 1);
  server_->script("/token", Value::array({text_answer(400)}));
  // The same callback now gets as far as the server. Had the refused attempt used up the login,
  // the answer would be kForeign.
  EXPECT_EQ(error_of(Value{{"action", "exchange"}, {"input", {{"value", callback("c", state)}}}}),
            "Antigravity OAuth exchange failed");
  // One request in total: the attempt with the unusable origin sent none.
  EXPECT_EQ(requests_to(*server_, "/token").size(), 1u);
}

// At most eight logins are kept, and a ninth pushes out the oldest. A callback with a state takes
// the login of that state, a bare code takes the newest, and a login is gone once its exchange was
// tried, even if that failed.
TEST_F(AntigravityAuthTest, PendingLoginsDecideWhichLoginAPasteFinishes) {
  ASSERT_EQ(load(), 0u);
  server_->script("/token", Value::array({text_answer(400)}));
  // Reads the verifier from the latest token request. Hashed and compared with a URL's challenge,
  // it identifies the login that was used, and the text for no request cannot match one.
  const auto verifier_sent = [&] {
    const auto token = requests_to(*server_, "/token");
    return token.empty() ? std::string("<none>")
                         : form_value(token.back()["body"].get<std::string>(), "code_verifier");
  };

  // Logins left by earlier tests in this process are taken one by one.
  std::string message;
  // Each bare code takes one login, so eight rounds can empty the list and the ninth gets the
  // message. Without this, leftovers would be counted in the eviction check below.
  for (int i = 0; i < 9 && message != "Start Antigravity login before pasting the code"; ++i) {
    message = error_of(Value{{"action", "exchange"}, {"input", {{"value", "bare"}}}});
  }
  EXPECT_EQ(message, "Start Antigravity login before pasting the code");
  // The rounds above may have sent requests, so the record is cleared and the answer is scripted
  // again.
  server_->reset();
  server_->script("/token", Value::array({text_answer(400)}));
  std::vector<std::string> urls;
  // One more than the list holds, so that index 0 is pushed out and index 1 becomes the oldest one
  // left.
  for (int i = 0; i < 9; ++i) urls.push_back(begin());
  // The first of nine is gone; the second is still pending.
  EXPECT_EQ(error_of(Value{{"action", "exchange"},
                           {"input", {{"value", callback("c", form_value(urls[0], "state"))}}}}),
            kForeign);
  (void)exchange(callback("c", form_value(urls[1], "state")));
  EXPECT_EQ(base64url_sha256(verifier_sent()), form_value(urls[1], "code_challenge"));
  // The same callback again: consumed by the failed exchange.
  EXPECT_EQ(error_of(Value{{"action", "exchange"},
                           {"input", {{"value", callback("c", form_value(urls[1], "state"))}}}}),
            kForeign);
  // A bare code with blanks takes the newest login and is sent trimmed.
  (void)exchange("  bare-code \n");
  const auto token = requests_to(*server_, "/token");
  EXPECT_EQ(form_value(token.back()["body"].get<std::string>(), "code"), "bare-code");
  // Index 8 is the last begin. Index 1 had been used by then, so this also shows that taking a
  // login from the middle leaves the newest in place.
  EXPECT_EQ(base64url_sha256(verifier_sent()), form_value(urls[8], "code_challenge"));
  // A URL with a code but no state, or a foreign state, never takes one.
  const size_t sent = requests_to(*server_, "/token").size();
  // A parsed code without a state is not treated like a bare code: falling back to the newest
  // login here would skip the state check.
  EXPECT_EQ(error_of(Value{{"action", "exchange"},
                           {"input", {{"value", "http://localhost:51121/oauth-callback?code=c"}}}}),
            kForeign);
  EXPECT_EQ(error_of(Value{{"action", "exchange"}, {"input", {{"value", callback("c", "nope")}}}}),
            kForeign);
  // Both were refused before any request, and the count shows it.
  EXPECT_EQ(requests_to(*server_, "/token").size(), sent);
  // A URL without a query is a bare code: the whole text is sent.
  (void)exchange("http://localhost:51121/oauth-callback");
  EXPECT_EQ(form_value(requests_to(*server_, "/token").back()["body"].get<std::string>(), "code"),
            "http://localhost:51121/oauth-callback");
}

TEST_F(AntigravityAuthTest, ExchangeSendsTheThreeRequestsAndBuildsTheCredential) {
  ASSERT_EQ(load(), 0u);
  server_->script(
      "/token", Value::array({json_answer(
                    {{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 3600}})}));
  server_->script("/oauth2/v1/userinfo", Value::array({json_answer({{"email", "a@b"}})}));
  daily_->script("/v1internal:loadCodeAssist",
                 Value::array({json_answer({{"cloudaicompanionProject", "proj-9"}})}));
  // The clock is read on both sides of the sign-in. The expiry is computed somewhere between the
  // two readings, so it must lie in that window shifted by 3600 seconds.
  const int64_t before = now_seconds();
  const std::string url = begin();
  auto [reply, result] = exchange(callback("c%2F1+x", form_value(url, "state")));
  const int64_t after = now_seconds();
  ASSERT_EQ(result, 0u) << reply;
  EXPECT_EQ(reply["kind"], "credential");
  // The project is appended to both texts after a "|". Refresh and revoke later split the texts at
  // that sign.
  EXPECT_EQ(reply["payload"]["access"], "at-1|proj-9");
  EXPECT_EQ(reply["payload"]["refresh"], "rt-1|proj-9");
  const int64_t expires_at = reply["payload"]["expires_at"];
  EXPECT_GE(expires_at, before + 3600);
  EXPECT_LE(expires_at, after + 3600);

  const auto token = requests_to(*server_, "/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["method"], "POST");
  // The processor name at the end depends on the machine, so the value is taken from the request,
  // checked by its start and then used as the expected value for the other requests.
  const std::string user_agent = headers_of(token[0])[2].second;
  EXPECT_EQ(user_agent.rfind("antigravity/cli/1.3.5 (aidev_client; os_type=linux; arch=", 0), 0u);
  EXPECT_EQ(headers_of(token[0]),
            (std::vector<std::pair<std::string, std::string>>{
                {"Content-Type", "application/x-www-form-urlencoded;charset=UTF-8"},
                {"Accept", "*/*"},
                {"User-Agent", user_agent}}));
  const std::string body = token[0]["body"];
  const std::string verifier = form_value(body, "code_verifier");
  // The code went into the callback as c%2F1+x and must come out the same, which means decoded
  // once and encoded once. Sent without decoding, it would read c%252F1%2Bx.
  EXPECT_EQ(body,
            "client_id=client-1.apps&client_secret=s3cret&code=c%2F1+x"
            "&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A51121%2Foauth-callback&code_verifier=" +
                verifier);

  const auto userinfo = requests_to(*server_, "/oauth2/v1/userinfo");
  ASSERT_EQ(userinfo.size(), 1u);
  EXPECT_EQ(userinfo[0]["method"], "GET");
  EXPECT_EQ(userinfo[0]["query"], "alt=json");
  auto userinfo_headers = headers_of(userinfo[0]);
  // An assertion is used because the next lines read the first two headers by index.
  ASSERT_GE(userinfo_headers.size(), 2u);
  EXPECT_EQ(userinfo_headers[0],
            (std::pair<std::string, std::string>{"Authorization", "Bearer at-1"}));
  EXPECT_EQ(userinfo_headers[1], (std::pair<std::string, std::string>{"User-Agent", user_agent}));

  const auto load_code_assist = requests_to(*daily_, "/v1internal:loadCodeAssist");
  ASSERT_EQ(load_code_assist.size(), 1u);
  EXPECT_EQ(load_code_assist[0]["body"], R"({"metadata":{"ideType":"ANTIGRAVITY"}})");
  auto code_assist_headers = headers_of(load_code_assist[0]);
  // Only the first three headers and their order are fixed here. What follows them is left open.
  code_assist_headers.resize(3);
  EXPECT_EQ(code_assist_headers, (std::vector<std::pair<std::string, std::string>>{
                                     {"User-Agent", user_agent},
                                     {"Authorization", "Bearer at-1"},
                                     {"Content-Type", "application/json"}}));
  // The daily endpoint named a project, so the production endpoint is not asked.
  EXPECT_TRUE(production_->requests().empty());
}

// One exchange per case, each on a fresh begin; what the servers answer and
// what the reply and the recorded requests must show.
TEST_F(AntigravityAuthTest, ExchangeOutcomes) {
  // The call counts show the order of the steps. A failed token request stops everything (0 and
  // 0), an unusable refresh token is noticed after the user-info call but before the lookup (1 and
  // 0), and a missing access token only after the lookup (1 and 1). Moving a check changes these
  // numbers.
  struct Case {
    const char* name;
    Value token;           // the token route's answer
    Value userinfo;        // its answer (null: 200 empty)
    Value daily;           // the daily loadCodeAssist answer (null: no script)
    Value production;      // the production one (null: no script)
    const char* error;     // null: a credential
    // Without a project this is the bare token, while the refresh text still ends in "|", as in
    // "a" and "r|".
    const char* access;    // the credential's access text
    // The token is judged by JavaScript truthiness and written as text, so true gives "true|p1",
    // while 0 fails like a missing token.
    const char* refresh;   // and refresh text
    // A missing, null or text expires_in falls back to 3600. A number is used without its fraction
    // (90.5 gives 90), and a negative one counts as 0.
    int64_t expiry_shift;  // expires_at minus now, in seconds (checked within 2 s)
    size_t userinfo_calls;
    // Two means that the daily answer was unusable and production was asked as well. An error
    // status, text that is not JSON and a project id that is a number all lead there. If
    // production has no project either, the sign-in still succeeds.
    size_t lookups;  // loadCodeAssist requests, both endpoints
  };
  const Value project = json_answer({{"cloudaicompanionProject", "p1"}});
  const Case cases[] = {
      {"no refresh token", json_answer({{"access_token", "a"}}), Value(), project, Value(),
       "Antigravity OAuth exchange failed", "", "", 0, 1, 0},
      {"refresh token true", json_answer({{"access_token", "a"}, {"refresh_token", true}}), Value(),
       project, Value(), nullptr, "a|p1", "true|p1", 3600, 1, 1},
      {"refresh token 0", json_answer({{"access_token", "a"}, {"refresh_token", 0}}), Value(),
       project, Value(), "Antigravity OAuth exchange failed", "", "", 0, 1, 0},
      {"token 400", json_answer({{"error", "invalid_grant"}}, 400), Value(), project, Value(),
       "Antigravity OAuth exchange failed", "", "", 0, 0, 0},
      {"token not JSON", text_answer(200, "nope"), Value(), project, Value(),
       "Antigravity OAuth exchange failed", "", "", 0, 0, 0},
      {"token cut", Value{{"status", 200}, {"content_length", 100}, {"body", "{"}, {"then", "cut"}},
       Value(), project, Value(), "Antigravity OAuth exchange failed", "", "", 0, 0, 0},
      {"daily fails, production answers",
       json_answer({{"access_token", "a"}, {"refresh_token", "r"}}), Value(), text_answer(503),
       json_answer({{"cloudaicompanionProject", {{"id", "p2"}}}}), nullptr, "a|p2", "r|p2", 3600, 1,
       2},
      {"project id a number, then empty",
       json_answer({{"access_token", "a"}, {"refresh_token", "r"}}), Value(),
       json_answer({{"cloudaicompanionProject", {{"id", 5}}}}),
       json_answer({{"cloudaicompanionProject", ""}}), nullptr, "a", "r|", 3600, 1, 2},
      {"daily not JSON", json_answer({{"access_token", "a"}, {"refresh_token", "r"}}), Value(),
       text_answer(200, "{"), project, nullptr, "a|p1", "r|p1", 3600, 1, 2},
      {"user-info 500 and no project",
       json_answer({{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 0}}),
       text_answer(500, "down"), Value(), Value(), nullptr, "a", "r|", 0, 1, 2},
      {"expires_in negative",
       json_answer({{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", -5}}), Value(),
       project, Value(), nullptr, "a|p1", "r|p1", 0, 1, 1},
      {"expires_in a text",
       json_answer({{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", "60"}}), Value(),
       project, Value(), nullptr, "a|p1", "r|p1", 3600, 1, 1},
      {"expires_in null",
       json_answer({{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", nullptr}}),
       Value(), project, Value(), nullptr, "a|p1", "r|p1", 3600, 1, 1},
      {"expires_in fractional",
       json_answer({{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 90.5}}), Value(),
       project, Value(), nullptr, "a|p1", "r|p1", 90, 1, 1},
      {"access token a number", json_answer({{"access_token", 123}, {"refresh_token", "r"}}),
       Value(), project, Value(), "Antigravity OAuth exchange returned no access token", "", "", 0,
       1, 1},
      {"access token missing", json_answer({{"refresh_token", "r"}}), Value(), project, Value(),
       "Antigravity OAuth exchange returned no access token", "", "", 0, 1, 1},
  };
  ASSERT_EQ(load(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The servers are shared by the cases, so they are cleared each time. The counts at the end of
    // the loop would otherwise add up.
    server_->reset();
    daily_->reset();
    production_->reset();
    server_->script("/token", Value::array({c.token}));
    server_->script("/oauth2/v1/userinfo",
                    Value::array({c.userinfo.is_null() ? text_answer(200) : c.userinfo}));
    // A null entry leaves the route without a script, which the provider has to treat like a
    // failed lookup.
    if (!c.daily.is_null()) daily_->script("/v1internal:loadCodeAssist", Value::array({c.daily}));
    if (!c.production.is_null())
      production_->script("/v1internal:loadCodeAssist", Value::array({c.production}));
    auto [reply, result] = sign_in();
    if (c.error != nullptr) {
      EXPECT_EQ(result, 1u);
      EXPECT_EQ(reply["payload"]["message"], c.error);
    } else {
      // An error reply has no credential members, so the case stops here instead of reading them.
      ASSERT_EQ(result, 0u) << reply;
      EXPECT_EQ(reply["payload"]["access"], c.access);
      EXPECT_EQ(reply["payload"]["refresh"], c.refresh);
      const int64_t shift = reply["payload"]["expires_at"].get<int64_t>() - now_seconds();
      // The clock moves on between the exchange and this reading, so the difference may fall a
      // little short of the expected value.
      EXPECT_LE(std::abs(shift - c.expiry_shift), 2) << shift;
    }
    EXPECT_EQ(requests_to(*server_, "/oauth2/v1/userinfo").size(), c.userinfo_calls);
    EXPECT_EQ(requests_to(*daily_, "/v1internal:loadCodeAssist").size() +
                  requests_to(*production_, "/v1internal:loadCodeAssist").size(),
              c.lookups);
  }
  // A numeric access token is still written into the user-info header.
  server_->reset();
  // There is no refresh token, so the exchange fails, but the user-info request has gone out by
  // then. The number is written in its JavaScript form, with a plus sign in the exponent.
  server_->script("/token", Value::array({json_answer({{"access_token", 1.5e21}})}));
  server_->script("/oauth2/v1/userinfo", Value::array({text_answer(200)}));
  (void)sign_in();
  const auto userinfo = requests_to(*server_, "/oauth2/v1/userinfo");
  ASSERT_EQ(userinfo.size(), 1u);
  EXPECT_EQ(headers_of(userinfo[0])[0].second, "Bearer 1.5e+21");
}

TEST_F(AntigravityAuthTest, ConcurrentExchangesBothFinish) {
  ASSERT_EQ(load(), 0u);
  Value slow = json_answer({{"access_token", "a"}, {"refresh_token", "r"}});
  // The delay keeps the first exchange waiting for its answer while the second one starts.
  slow["head_delay_ms"] = 300;
  server_->script("/token", Value::array({slow}));
  server_->script("/oauth2/v1/userinfo", Value::array({text_answer(200)}));
  daily_->script("/v1internal:loadCodeAssist",
                 Value::array({json_answer({{"cloudaicompanionProject", "p"}})}));
  // Both logins are opened before the threads start, and each thread passes its own state, so
  // neither can take the other's login.
  const std::string first = form_value(begin(), "state");
  const std::string second = form_value(begin(), "state");
  // Each thread writes its own element, and both are read after the joins, so no lock is needed.
  std::pair<Value, uint32_t> replies[2];
  const auto started = std::chrono::steady_clock::now();
  std::thread a([&] { replies[0] = exchange(callback("c1", first)); });
  std::thread b([&] { replies[1] = exchange(callback("c2", second)); });
  a.join();
  b.join();
  const auto took = std::chrono::steady_clock::now() - started;
  for (const auto& [reply, result] : replies) {
    EXPECT_EQ(result, 0u) << reply;
    EXPECT_EQ(reply["payload"]["access"], "a|p");
  }
  // Each waited for its own slow token answer at the same time.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(requests_to(*server_, "/token").size(), 2u);
}

// A token answer of `bytes` in all: valid JSON, padded.
Value padded_token_answer(std::size_t bytes) {
  const std::string head = R"({"access_token":"new","pad":")";
  const std::string tail = R"("})";
  return {{"status", 200},
          {"headers", Value::array({Value::array({"content-type", "application/json"})})},
          {"pieces", Value::array({{{"data", head}},
                                   {{"data", "x"}, {"count", bytes - head.size() - tail.size()}},
                                   {{"data", tail}}})}};
}

// The answer is read up to 4 MiB, and no further.
TEST_F(AntigravityAuthTest, ARefreshAnswerPastFourMebibytesFails) {
  constexpr std::size_t kLimit = std::size_t{4} << 20;
  ASSERT_EQ(load(), 0u);
  // An answer of exactly the limit is still accepted, so the pair of calls pins the boundary to
  // one byte.
  server_->script("/token", Value::array({padded_token_answer(kLimit)}));
  auto [reply, result] = refresh("rt", "old");
  // The reply is cut for the failure message so that a large one does not flood the log.
  EXPECT_EQ(result, 0u) << reply.dump().substr(0, 300);
  EXPECT_EQ(reply["payload"]["access"], "new");

  server_->script("/token", Value::array({padded_token_answer(kLimit + 1)}));
  EXPECT_EQ(error_of(Value{{"action", "refresh"},
                           {"input", {{"credential", {{"refresh", "rt"}, {"access", "old"}}}}}}),
            "Antigravity token refresh answer longer than 4 MiB");
}

// The stored refresh text is split at "|" into the token and up to two further parts. The token
// alone is sent, and the further parts are put back behind the new one. The new access text gets
// the third part if there is one and the second otherwise: "rt|p|m" gives "new|m", "rt|p" gives
// "new|p" and "rt||m" gives "new|m".
TEST_F(AntigravityAuthTest, RefreshCarriesTheProjectParts) {
  struct Case {
    const char* name;
    const char* refresh;  // the stored credential
    const char* access;
    Value answer;
    const char* sent_token;  // the refresh_token sent (null: nothing sent)
    // Null for a success, and also for the answer that is not JSON, which the loop picks out by
    // its name.
    const char* error;
    const char* new_access;
    // A missing or null refresh token in the answer keeps the old one. A number is written as
    // text, and an empty string replaces the old token, which leaves "|p".
    const char* new_refresh;
    // As in the exchange, a text such as "9" is not taken as a number of seconds and gives 3600.
    int64_t expiry_shift;
  };
  const Case cases[] = {
      {"whole token, none back", "rt", "old", json_answer({{"access_token", "new"}}), "rt", nullptr,
       "new", "rt", 3600},
      {"whole token, one back", "rt", "old",
       json_answer({{"access_token", "new"}, {"refresh_token", "rt2"}}), "rt", nullptr, "new",
       "rt2", 3600},
      {"three parts", "rt|p|m", "old|m",
       json_answer({{"access_token", "new"}, {"refresh_token", "rt2"}, {"expires_in", 1.5}}), "rt",
       nullptr, "new|m", "rt2|p|m", 0},
      {"project only", "rt|p", "old", json_answer({{"access_token", "new"}, {"expires_in", 0}}),
       "rt", nullptr, "new|p", "rt|p", 0},
      {"managed only", "rt||m", "old", json_answer({{"access_token", "new"}}), "rt", nullptr,
       "new|m", "rt||m", 3600},
      {"null refresh token", "rt|p", "old",
       json_answer({{"access_token", "new"}, {"refresh_token", nullptr}}), "rt", nullptr, "new|p",
       "rt|p", 3600},
      {"numeric refresh token", "rt|p", "old",
       json_answer({{"access_token", "new"}, {"refresh_token", 123}, {"expires_in", "9"}}), "rt",
       nullptr, "new|p", "123|p", 3600},
      {"empty refresh token", "rt|p", "old",
       json_answer({{"access_token", "new"}, {"refresh_token", ""}}), "rt", nullptr, "new|p", "|p",
       3600},
      {"numeric access token", "rt", "old", json_answer({{"access_token", 5}}), "rt",
       "Antigravity token refresh returned no access token", "", "", 0},
      {"empty access token", "rt", "old", json_answer({{"access_token", ""}}), "rt",
       "Antigravity token refresh returned no access token", "", "", 0},
      {"400", "rt", "old", json_answer({{"access_token", "new"}}, 400), "rt",
       "Antigravity token refresh failed (400 Bad Request)", "", "", 0},
      {"599", "rt", "old", text_answer(599), "rt", "Antigravity token refresh failed (599 )", "",
       "", 0},
      {"redirect", "rt", "old",
       Value{{"status", 307},
             {"headers", Value::array({Value::array({"Location", "/elsewhere"})})}},
       "rt", "Antigravity token refresh failed (307 Temporary Redirect)", "", "", 0},
      {"not JSON", "rt", "old", text_answer(200, "<html>"), "rt", nullptr, "", "", 0},
  };
  ASSERT_EQ(load(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    server_->script("/token", Value::array({c.answer}));
    auto [reply, result] = refresh(c.refresh, c.access);
    const auto sent = requests_to(*server_, "/token");
    ASSERT_EQ(sent.size(), 1u);
    // The count covers every path, so a redirect that was followed to its new location would show
    // up as a second request.
    EXPECT_EQ(server_->requests().size(), 1u);
    // The refresh sends the type without a charset, unlike the code exchange, so the two cannot
    // share one header value.
    EXPECT_EQ(headers_of(sent[0])[0], (std::pair<std::string, std::string>{
                                          "Content-Type", "application/x-www-form-urlencoded"}));
    EXPECT_EQ(sent[0]["body"],
              "grant_type=refresh_token&refresh_token=" + std::string(c.sent_token) +
                  "&client_id=client-1.apps&client_secret=s3cret");
    if (std::string(c.name) == "not JSON") {
      EXPECT_EQ(result, 1u);
      // The rest of the message comes from the JSON parser, so just the start is fixed.
      EXPECT_EQ(reply["payload"]["message"].get<std::string>().rfind("invalid JSON response: ", 0),
                0u)
          << reply;
    } else if (c.error != nullptr) {
      EXPECT_EQ(result, 1u);
      EXPECT_EQ(reply["payload"]["message"], c.error);
    } else {
      ASSERT_EQ(result, 0u) << reply;
      EXPECT_EQ(reply["kind"], "credential");
      EXPECT_EQ(reply["payload"]["access"], c.new_access);
      EXPECT_EQ(reply["payload"]["refresh"], c.new_refresh);
      const int64_t shift = reply["payload"]["expires_at"].get<int64_t>() - now_seconds();
      EXPECT_LE(std::abs(shift - c.expiry_shift), 2) << shift;
    }
  }
  // A blank secret counts as unset for a refresh too, and the check comes before anything is sent.
  setenv("QEL_ANTIGRAVITY_OAUTH_CLIENT_SECRET", " ", 1);
  server_->reset();
  auto [reply, result] = refresh("rt", "a");
  EXPECT_EQ(result, 1u);
  EXPECT_NE(reply["payload"]["message"].get<std::string>().find("is not configured"),
            std::string::npos);
  EXPECT_TRUE(server_->requests().empty());
}

// The first part of the refresh text is preferred. If it is empty, the first part of the access
// text is used, so "|p" with "at" sends "at", and the project parts are not sent.
TEST_F(AntigravityAuthTest, RevokeChoosesTheToken) {
  struct Case {
    const char* refresh;
    const char* access;
    Value answer;
    const char* token;  // sent (null: nothing sent)
    const char* error;
  };
  const Case cases[] = {
      {"rt|p|m", "at|p", text_answer(200), "rt", nullptr},
      {"", "at|p", text_answer(200), "at", nullptr},
      {"|p", "at", text_answer(200), "at", nullptr},
      {"|p", "", text_answer(200), nullptr, "Antigravity has no credential to revoke"},
      {"rt", "at", text_answer(503, "busy"), "rt",
       "Antigravity token revocation failed (503 Service Unavailable)"},
  };
  ASSERT_EQ(load(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.refresh) + " / " + c.access);
    server_->reset();
    server_->script("/revoke", Value::array({c.answer}));
    auto [reply, result] = revoke(c.refresh, c.access);
    const auto sent = requests_to(*server_, "/revoke");
    if (c.token == nullptr) {
      // With no token in either text there is nothing to send, and the error comes without a
      // request.
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["body"], "token=" + std::string(c.token));
      EXPECT_EQ(headers_of(sent[0])[0].second, "application/x-www-form-urlencoded");
    }
    if (c.error == nullptr) {
      EXPECT_EQ(result, 0u);
      // Success has an empty object as its payload and not null, and the written text makes that
      // visible.
      EXPECT_EQ(json::write(reply), R"({"version":1,"kind":"success","payload":{}})");
    } else {
      EXPECT_EQ(result, 1u);
      EXPECT_EQ(reply["payload"]["message"], c.error);
    }
  }
}

TEST_F(AntigravityAuthTest, UnreachableServiceGivesTheClientText) {
  ASSERT_EQ(load(), 0u);
  // The port is one that was just found free, so the connection is expected to fail before any
  // HTTP answer exists.
  setenv("QEL_ANTIGRAVITY_OAUTH_ORIGIN",
         ("http://127.0.0.1:" + std::to_string(http::testing::free_port())).c_str(), 1);
  auto [reply, result] = refresh("rt", "at");
  EXPECT_EQ(result, 1u);
  // The HTTP client's own text is passed on without the "token refresh failed" wording that error
  // statuses get. The port and the cause vary, so the start alone is compared.
  EXPECT_EQ(reply["payload"]["message"].get<std::string>().rfind(
                "error sending request for url (http://127.0.0.1:", 0),
            0u)
      << reply;
  auto [revoked, code] = revoke("rt", "at");
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(revoked["payload"]["message"].get<std::string>().rfind("error sending request", 0), 0u);
}

}  // namespace
}  // namespace qel::providers::testing
