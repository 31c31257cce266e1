#pragma once
// The provider plug-in with its Antigravity origins pointed at scripted
// servers on 127.0.0.1: the suite's server answers the OAuth token, revoke
// and user-info routes, two more stand for the daily and production
// code-assist services. Sign-in requests go through the harness's handler
// call; helpers read the replies and the recorded requests.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "provider_fixture.hpp"

namespace qel::providers::testing {

inline constexpr const char* kClientId = "client-1.apps";
inline constexpr const char* kClientSecret = "s3cret";

inline std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The decoded pairs of a form text (a URL's query or a request body).
inline std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  if (const size_t q = text.find('?'); q != std::string_view::npos) text.remove_prefix(q + 1);
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const size_t eq = pair.find('=');
    pairs.emplace_back(percent_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

inline std::string form_value(std::string_view text, const std::string& key) {
  for (auto& [k, v] : form_pairs(text))
    if (k == key) return v;
  return "<absent>";
}

inline Value json_answer(const Value& body, int status = 200) {
  return {{"status", status},
          {"headers", Value::array({Value::array({"content-type", "application/json"})})},
          {"body", json::write(body)}};
}
inline Value text_answer(int status, std::string body = "") {
  return {{"status", status}, {"body", std::move(body)}};
}

class AntigravityTest : public ProviderTest {
 protected:
  static void SetUpTestSuite() {
    ProviderTest::SetUpTestSuite();
    daily_ = ScriptedServer::start().release();
    production_ = ScriptedServer::start().release();
  }
  static void TearDownTestSuite() {
    delete daily_;
    delete production_;
    daily_ = production_ = nullptr;
    ProviderTest::TearDownTestSuite();
  }

  void SetUp() override {
    ProviderTest::SetUp();
    ASSERT_NE(daily_, nullptr);
    ASSERT_NE(production_, nullptr);
    daily_->reset();
    production_->reset();
    setenv("QEL_ANTIGRAVITY_OAUTH_ORIGIN", server_->url("").c_str(), 1);
    setenv("QEL_ANTIGRAVITY_USERINFO_ORIGIN", server_->url("").c_str(), 1);
    setenv("QEL_ANTIGRAVITY_DAILY_ORIGIN", daily_->url("").c_str(), 1);
    setenv("QEL_ANTIGRAVITY_PRODUCTION_ORIGIN", production_->url("").c_str(), 1);
    unsetenv("QEL_ANTIGRAVITY_AUTHORIZE_ORIGIN");
    setenv("QEL_ANTIGRAVITY_OAUTH_CLIENT_ID", kClientId, 1);
    setenv("QEL_ANTIGRAVITY_OAUTH_CLIENT_SECRET", kClientSecret, 1);
  }

  // The handler's reply and result for a request text.
  std::pair<Value, uint32_t> auth_text(const std::string& request) {
    auto outcome = providers_->auth(request);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    if (!outcome.ok()) return {Value(), 99};
    auto reply = json::parse(outcome->reply);
    EXPECT_TRUE(reply.ok()) << outcome->reply;
    return {reply.ok() ? *reply : Value(), outcome->result};
  }
  std::pair<Value, uint32_t> auth(const Value& request) { return auth_text(json::write(request)); }

  // The message of an error reply (checking the result is 1).
  std::string error_of(const Value& request) {
    auto [reply, result] = auth(request);
    EXPECT_EQ(result, 1u) << reply;
    EXPECT_EQ(reply["kind"], "error") << reply;
    return reply["payload"].value("message", "<no message>");
  }

  // A begin's authorization URL.
  std::string begin() {
    auto [reply, result] = auth(Value{{"action", "begin"}});
    EXPECT_EQ(result, 0u) << reply;
    return reply["payload"]["display"].value("url", "");
  }

  std::pair<Value, uint32_t> exchange(const std::string& pasted) {
    return auth(Value{{"action", "exchange"}, {"input", {{"value", pasted}}}});
  }
  static std::string callback(const std::string& code, const std::string& state) {
    return "http://localhost:51121/oauth-callback?code=" + code + "&state=" + state;
  }
  // Begins and pastes back the callback URL of that begin.
  std::pair<Value, uint32_t> sign_in(const std::string& code = "the-code") {
    const std::string state = form_value(begin(), "state");
    return exchange(callback(code, state));
  }

  std::pair<Value, uint32_t> refresh(const std::string& refresh, const std::string& access) {
    return auth(Value{{"action", "refresh"},
                      {"input", {{"credential", {{"refresh", refresh}, {"access", access}}}}}});
  }
  std::pair<Value, uint32_t> revoke(const std::string& refresh, const std::string& access) {
    return auth(Value{{"action", "revoke"},
                      {"input", {{"credential", {{"refresh", refresh}, {"access", access}}}}}});
  }

  // The recorded requests of a path on a server, in order.
  static std::vector<Value> requests_to(const ScriptedServer& server, const std::string& path) {
    std::vector<Value> out;
    for (const Value& request : server.requests())
      if (request["path"] == path) out.push_back(request);
    return out;
  }
  static std::vector<std::pair<std::string, std::string>> headers_of(const Value& request,
                                                                     bool all = false) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Value& header : request["headers"]) {
      std::string name = header[0];
      // The client's own headers (framing, and the Accept it adds first when
      // the request has none) are not the request's.
      if (!all && (name == "Host" || name == "Content-Length" ||
                   (name == "Accept" && out.empty() && header[1] == "*/*")))
        continue;
      out.emplace_back(std::move(name), header[1].get<std::string>());
    }
    return out;
  }

  static inline ScriptedServer* daily_ = nullptr;
  static inline ScriptedServer* production_ = nullptr;
};

}  // namespace qel::providers::testing
