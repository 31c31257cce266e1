// The sign-in handler and the pieces its steps share. The networked steps
// (exchange, refresh, revoke) each run on a thread of their own with an
// HTTP loop of their own while the host's thread waits.
#include "auth.hpp"

#include <openssl/sha.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include "json.hpp"
#include "qel/ai/http_client.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/platform/random.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/plugin_thread.hpp"
#include "qel/sdk/provider/host_buffer.hpp"
#include "qel/text/white_space.hpp"
#include "transport.hpp"

namespace qel::providers::antigravity {
namespace {

// Read through OAuthClientSource on each use. oauth_client_config needs both of these, and its
// failure text names both.
constexpr std::string_view kClientIdVariable = "QEL_ANTIGRAVITY_OAUTH_CLIENT_ID";
constexpr std::string_view kClientSecretVariable = "QEL_ANTIGRAVITY_OAUTH_CLIENT_SECRET";
constexpr std::string_view kScopeHost = "https://www.googleapis.com";
constexpr std::string_view kScopes[] = {"/auth/cloud-platform", "/auth/userinfo.email",
                                        "/auth/userinfo.profile", "/auth/cclog",
                                        "/auth/experimentsandconfigs"};
// Compared with whole elapsed seconds by "at least", so a login aged 599.9 s counts as 599 and is
// kept, while one aged exactly 600 s is dropped.
constexpr int64_t kPendingLifetimeSeconds = 600;
constexpr size_t kMaxPendingLogins = 8;
constexpr size_t kMaxRememberedAccess = 4;
constexpr std::chrono::milliseconds kSignInTimeout{15000};
// Applies to each code-assist endpoint separately, because lookup_project builds a new request for
// every one it tries.
constexpr std::chrono::milliseconds kLoadCodeAssistTimeout{10000};
constexpr std::string_view kLoadCodeAssistBody = R"({"metadata":{"ideType":"ANTIGRAVITY"}})";

// Whole seconds since the login was made, never negative. The begin step reads the clock before it
// takes the pending lock, so another thread may already have stored a login with a later time;
// that one counts as age 0.
int64_t age_seconds(const PendingLogin& login, MonotonicTime now) {
  if (now < login.created) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - login.created).count();
}

// Runs at the start of both store and take, so no timer is needed: an expired login may stay in
// memory until the next begin or exchange, but it can't be taken.
void drop_expired(PendingLogins& store, MonotonicTime now) {
  std::erase_if(store, [&](const auto& entry) {
    return age_seconds(entry.second, now) >= kPendingLifetimeSeconds;
  });
}

// Milliseconds since the epoch, cut to a whole number, and 0 for a clock set before it. Seconds
// and the remainder are converted apart: 1.2345678 s gives 1000 + 234 = 1234.
double wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return static_cast<double>(seconds.count()) * 1000 + static_cast<double>(nanos.count() / 1000000);
}

// start + 1000 * expires_in (3600 when it is not a number), start itself for
// zero or less.
json::Value expiry_from(const json::Value& reply, double start) {
  // With start 1700000000000 and expires_in 3599 the result is 1700003599000. A missing member or
  // one of another type, such as the string "3599", takes the 3600 default.
  const json::Value* expires_in = json::find_member(reply, "expires_in");
  const double seconds =
      expires_in != nullptr && expires_in->is_number() ? expires_in->get<double>() : 3600;
  return js_number_to_json(seconds > 0 ? start + 1000 * seconds : start);
}

// Gives texts such as "Antigravity token refresh failed (400 Bad Request)". Only the status line
// goes in; the response body is left out.
std::string status_failure(std::string_view what, const TransportResponse& response) {
  return std::string(what) + " (" + std::to_string(response.status) + " " + response.reason + ")";
}

// Reads a body only to let the exchange end cleanly; its text is not used.
void discard_body(TransportResponse& response) {
  (void)read_response_text(response, "");
}

bool success(const TransportResponse& response) {
  return response.status >= 200 && response.status <= 299;
}

// Read failures and parse failures both come back as errors. The step name is handed to the body
// reader only, so a parse error doesn't say which step it belongs to.
Result<json::Value> read_json_response(TransportResponse& response, std::string_view step) {
  auto text = read_response_text(response, step);
  if (!text) return std::move(text).take_error();
  auto parsed = json::parse(*text);
  if (!parsed) return fail("invalid JSON response: " + parsed.error());
  return std::move(*parsed);
}

// The sign-in transport: the endpoints in use, the client identification
// and a client made for the token URL.
Result<AntigravityTransport> signin_transport() {
  auto endpoints = oauth_endpoints();
  if (!endpoints) return std::move(endpoints).take_error();
  auto client = ai::build_ai_http_client(endpoints->token_url);
  if (!client) return std::move(client).take_error();
  return AntigravityTransport{std::move(*endpoints), antigravity_user_agent(), std::move(*client)};
}

// Shared by the token exchange, refresh and revocation. It sets no Content-Type itself, so each
// caller must pass the form type in its headers.
TransportRequest form_post(std::string url, http::Headers headers,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  return TransportRequest{std::move(url), "POST", std::move(headers), form_encode(pairs),
                          kSignInTimeout};
}

// Guards pending_store. Hold it only around the store or take itself, never across a network call,
// or one slow sign-in would block another's begin.
std::mutex& pending_lock() {
  static std::mutex lock;
  return lock;
}
PendingLogins& pending_store() {
  static PendingLogins store;
  return store;
}
// Guards refresh_map, which the worker threads change while other callers read it through
// refresh_for_access and access_refresh_snapshot. The mutex isn't recursive, so none of those may
// be called with it held.
std::mutex& refresh_map_lock() {
  static std::mutex lock;
  return lock;
}
AccessRefreshMap& refresh_map() {
  static AccessRefreshMap map;
  return map;
}

// Takes no lock, so callers working on the process-wide map must hold refresh_map_lock. A token
// that isn't in the map leaves it unchanged.
void forget_access(AccessRefreshMap& map, std::string_view access_token) {
  std::erase_if(map, [&](const auto& entry) { return entry.first == access_token; });
}

// ---- exchange ----

// The Cloud Code project of the account, tried on each code-assist endpoint
// in turn; "" when none answers with one.
std::string lookup_project(http::Loop& loop, const AntigravityTransport& transport,
                           const std::string& access) {
  // No failure here ends the sign-in: a transport error, a refusing status, unreadable JSON or a
  // reply without a project just moves on to the next endpoint.
  for (const std::string& endpoint : transport.endpoints.code_assist) {
    auto response = send_transport_request(
        loop, transport,
        TransportRequest{endpoint + "/v1internal:loadCodeAssist", "POST",
                         code_assist_headers(access, transport.userAgent),
                         std::string(kLoadCodeAssistBody), kLoadCodeAssistTimeout});
    if (!response) continue;
    if (!success(*response)) {
      discard_body(*response);
      continue;
    }
    auto reply = read_json_response(*response, "Antigravity project lookup");
    if (!reply) continue;
    // The member is accepted in two shapes: the plain string "p1", or an object whose id is "p1".
    // Both give "p1".
    const json::Value* project = json::find_member(*reply, "cloudaicompanionProject");
    std::string candidate;
    if (project != nullptr && project->is_string()) {
      candidate = project->get<std::string>();
    } else if (project != nullptr) {
      candidate = json::string_member_or(*project, "id", "");
    }
    if (!candidate.empty()) return candidate;
  }
  return "";
}

// Sends the token request, then the userinfo request, then the project lookup, one after another.
// A refusing status on the token request or a missing refresh token comes back as a value of type
// "failed"; transport and parse failures come back as errors. complete_login folds both kinds into
// one.
Result<json::Value> exchange_code(http::Loop& loop, const AntigravityTransport& transport,
                                  const OAuthClientSource& source, const std::string& code,
                                  const PendingLogin& login) {
  auto config = oauth_client_config(source);
  if (!config) return std::move(config).take_error();
  // Taken before the request is sent, so time spent on the network makes the computed expiry early
  // rather than late.
  const double start = wall_clock_ms();
  auto token = send_transport_request(
      loop, transport,
      form_post(transport.endpoints.token_url,
                {{"Content-Type", "application/x-www-form-urlencoded;charset=UTF-8"},
                 {"Accept", "*/*"},
                 {"User-Agent", transport.userAgent}},
                {{"client_id", config->client_id},
                 {"client_secret", config->client_secret},
                 {"code", code},
                 {"grant_type", "authorization_code"},
                 {"redirect_uri", std::string(kRedirectUri)},
                 {"code_verifier", login.verifier}}));
  if (!token) return std::move(token).take_error();
  if (!success(*token)) {
    discard_body(*token);
    return json::Value{{"type", "failed"},
                       {"error", status_failure("Antigravity token exchange failed", *token)}};
  }
  auto reply = read_json_response(*token, "Antigravity token exchange");
  if (!reply) return std::move(reply).take_error();
  const json::Value& t = *reply;
  const json::Value* access_token = json::find_member(t, "access_token");
  // A missing access_token isn't refused at this point. The outcome then has no access member, and
  // complete_login turns that into its own error.
  const std::string access_text = access_token ? js_string(*access_token) : "undefined";

  auto userinfo = send_transport_request(
      loop, transport,
      TransportRequest{
          transport.endpoints.userinfo_url,
          "GET",
          {{"Authorization", "Bearer " + access_text}, {"User-Agent", transport.userAgent}},
          std::nullopt,
          kSignInTimeout});
  // Failing to reach userinfo ends the sign-in, but a refusing status doesn't. Nothing in the
  // reply is used either way.
  if (!userinfo) return std::move(userinfo).take_error();
  if (!success(*userinfo)) discard_body(*userinfo);
  // A successful body is released without being read, before the project lookup starts.
  userinfo->body.reset();

  const json::Value* refresh_token = json::find_member(t, "refresh_token");
  // Tested before the project lookup, so a reply without a usable refresh token costs no further
  // requests.
  if (refresh_token == nullptr || !js_truthy(*refresh_token)) {
    return json::Value{{"type", "failed"}, {"error", "Missing refresh token in response"}};
  }
  const std::string project = lookup_project(loop, transport, access_text);
  json::Value outcome = json::Value::object();
  outcome["type"] = "success";
  // The separator is written even when no project was found: "r1" with project "p1" gives "r1|p1",
  // and with none gives "r1|". Later steps split the text at the first bar.
  outcome["refresh"] = js_string(*refresh_token) + "|" + project;
  if (access_token) outcome["access"] = *access_token;
  outcome["expires"] = expiry_from(t, start);
  outcome["projectId"] = project;
  return outcome;
}

// Turns the pasted text into a stored credential: parse it, take the matching pending login,
// exchange the code, remember the token pair, then build the reply. Runs on the worker thread.
Result<json::Value> complete_login(http::Loop& loop, const std::string& pasted) {
  auto transport = signin_transport();
  if (!transport) return std::move(transport).take_error();
  const CallbackInput input = parse_callback_input(pasted);
  // Checked before a pending login is taken, so an empty paste leaves the login in place for
  // another try.
  if (input.code.empty()) return fail("Antigravity OAuth input is empty");
  // The lambda limits the lock to the take and releases it before any request is sent. Taking also
  // removes the login, so each one allows a single exchange, and after a failed one the user has
  // to begin again.
  Result<PendingLogin> login = [&] {
    std::lock_guard lock(pending_lock());
    return take_pending_login(pending_store(), input, std::chrono::steady_clock::now());
  }();
  if (!login) return std::move(login).take_error();
  auto exchanged = exchange_code(loop, *transport, environment_client_source(), input.code, *login);
  // An error is given the same shape as a refused exchange, so the single type check below covers
  // both. The detailed error text stays in this value and isn't passed to the host.
  const json::Value outcome = exchanged
                                  ? std::move(*exchanged)
                                  : json::Value{{"type", "failed"}, {"error", exchanged.error()}};
  if (json::string_member_or(outcome, "type", "") != "success")
    return fail("Antigravity OAuth exchange failed");
  const std::string refresh = json::string_member_or(outcome, "refresh", "");
  const std::string access = json::string_member_or(outcome, "access", "");
  if (access.empty()) return fail("Antigravity OAuth exchange returned no access token");
  {
    // The map is keyed by the bare access token, without the project that format_access_credential
    // is given for the reply. Lookups must use the bare form too.
    std::lock_guard lock(refresh_map_lock());
    remember_refresh_for_access(refresh_map(), access, refresh);
  }
  const std::string project = json::string_member_or(outcome, "projectId", "");
  const json::Value* expires = json::find_member(outcome, "expires");
  return credential_reply(format_access_credential(access, project), refresh,
                          expires ? *expires : json::Value());
}

// ---- refresh and revoke ----

Result<json::Value> refresh_access_token(http::Loop& loop, const std::string& refresh,
                                         const std::string& access_token) {
  auto transport = signin_transport();
  if (!transport) return std::move(transport).take_error();
  auto config = oauth_client_config(environment_client_source());
  if (!config) return std::move(config).take_error();
  // Splits the stored text at the first bar: "r1|p1" gives token "r1" and suffix "|p1". Without a
  // bar, substr takes the whole text and the suffix is empty. Only the token part is sent to the
  // service.
  const size_t bar = refresh.find('|');
  const std::string token = refresh.substr(0, bar);
  const std::string suffix = bar == std::string::npos ? "" : refresh.substr(bar);
  const double start = wall_clock_ms();
  auto response =
      send_transport_request(loop, *transport,
                             form_post(transport->endpoints.token_url,
                                       {{"Content-Type", "application/x-www-form-urlencoded"}},
                                       {{"grant_type", "refresh_token"},
                                        {"refresh_token", token},
                                        {"client_id", config->client_id},
                                        {"client_secret", config->client_secret}}));
  if (!response) return std::move(response).take_error();
  if (!success(*response)) {
    discard_body(*response);
    return fail(status_failure("Antigravity token refresh failed", *response));
  }
  auto reply = read_json_response(*response, "Antigravity token refresh");
  if (!reply) return std::move(reply).take_error();
  const json::Value& r = *reply;
  const json::Value* new_refresh = json::find_member(r, "refresh_token");
  // The service may issue a new refresh token or leave it out. A new "r2" takes over the old
  // suffix and becomes "r2|p1", which keeps the project; a missing or null member keeps the stored
  // text as it was.
  const std::string refreshed = new_refresh != nullptr && !new_refresh->is_null()
                                    ? js_string(*new_refresh) + suffix
                                    : refresh;
  const std::string access = json::string_member_or(r, "access_token", "");
  if (access.empty()) return fail("Antigravity token refresh returned no access token");
  {
    // Both changes happen under one lock, so a reader sees the map either before the refresh or
    // after it, never with the old token gone and the new one absent.
    std::lock_guard lock(refresh_map_lock());
    forget_access(refresh_map(), access_token);
    remember_refresh_for_access(refresh_map(), access, refreshed);
  }
  const RefreshParts parts = parse_refresh_parts(refreshed);
  // A managed project wins over the plain one. The reference points into parts, which must
  // therefore outlive its use below.
  const std::optional<std::string>& project =
      parts.managed_project_id ? parts.managed_project_id : parts.project_id;
  // Access "a1" with project "p1" is returned as "a1|p1"; without a project the bare token is
  // returned with no bar.
  return credential_reply(project ? access + "|" + *project : access, refreshed,
                          expiry_from(r, start));
}

// Revokes one token, then drops the map entry for the access token. The entry stays when the
// request fails or is refused, so streams can still look up its refresh text.
Status revoke_token(http::Loop& loop, const std::string& refresh, const std::string& access) {
  auto transport = signin_transport();
  if (!transport) return std::move(transport).take_error();
  const std::string access_part = split_credential(access).first;
  const std::string refresh_token = parse_refresh_parts(refresh).refresh_token;
  // The refresh token is preferred and the access token is used only when there is none. Just one
  // of them is sent.
  const std::string& token = !refresh_token.empty() ? refresh_token : access_part;
  if (token.empty()) return fail("Antigravity has no credential to revoke");
  auto response = send_transport_request(
      loop, *transport,
      form_post(transport->endpoints.revoke_url,
                {{"Content-Type", "application/x-www-form-urlencoded"}}, {{"token", token}}));
  if (!response) return std::move(response).take_error();
  if (!success(*response)) {
    discard_body(*response);
    return fail(status_failure("Antigravity token revocation failed", *response));
  }
  response->body.reset();
  std::lock_guard lock(refresh_map_lock());
  forget_access(refresh_map(), access_part);
  return ok_status();
}

// ---- the handler ----

json::Value reply_of(std::string_view kind, json::Value payload) {
  // The envelope shared by every reply to the host. The kind matters beyond its text:
  // handle_oauth_request derives its return code from it.
  json::Value reply = json::Value::object();
  reply["version"] = 1;
  reply["kind"] = std::string(kind);
  reply["payload"] = std::move(payload);
  return reply;
}

// Runs a networked step on a new thread with an HTTP loop of its own and
// waits for it.
Result<json::Value> on_worker(std::function<Result<json::Value>(http::Loop&)> step) {
  // A fault leaves the result empty, which answers for it below.
  std::optional<Result<json::Value>> result;
  // The lambda writes result and reads step by reference. That holds because join below runs
  // before either goes out of scope, and the join also makes the write visible here without a
  // lock.
  Result<platform::Thread> worker =
      sdk::start_plugin_thread(sdk::ThreadPolicy::contained, "ag-oauth", [&] {
        auto loop = http::Loop::create();
        if (!loop) {
          result.emplace(std::move(loop).take_error());
          return;
        }
        result.emplace(step(**loop));
      });
  if (!worker) return std::move(worker).take_error();
  worker->join();
  // Reached when the thread ended without storing a result, as after a fault inside step.
  if (!result) return fail("Antigravity OAuth worker stopped");
  return std::move(*result);
}

// begin needs no network and runs on the calling thread; the other three actions go through
// on_worker. The action must already have been checked by handle.
Result<json::Value> run_step(const std::string& action, const json::Value& input) {
  if (action == "begin") {
    auto begun = begin_login(environment_client_source());
    if (!begun) return std::move(begun).take_error();
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(pending_lock());
      // Stored before the URL is handed out, so the callback's state can already be found when the
      // user pastes it. The same clock reading serves as creation time and for dropping expired
      // logins.
      store_pending_login(pending_store(), begun->state, PendingLogin{begun->verifier, now}, now);
    }
    json::Value display = json::Value::object();
    display["title"] = "Connect Google Antigravity";
    display["url"] = begun->url;
    display["instructions"] =
        json::Value::array({"Open the URL, sign in, then paste the callback URL or the code."});
    json::Value payload = json::Value::object();
    payload["display"] = std::move(display);
    return reply_of("interaction", std::move(payload));
  }
  const json::Value empty = json::Value::object();
  // A missing credential, or one that isn't an object, is treated as an empty one. refresh and
  // access then become "", and the refresh and revoke steps report the lack themselves.
  const json::Value* credential_member = json::find_member(input, "credential");
  const json::Value& credential =
      credential_member && credential_member->is_object() ? *credential_member : empty;
  const std::string refresh = json::string_member_or(credential, "refresh", "");
  const std::string access = json::string_member_or(credential, "access", "");
  if (action == "exchange") {
    std::string value = json::string_member_or(input, "value", "");
    return on_worker([value](http::Loop& loop) { return complete_login(loop, value); });
  }
  if (action == "refresh") {
    if (refresh.empty()) return fail("Antigravity has no stored refresh credential");
    // Strips the project from the stored access text, leaving the bare token under which the old
    // map entry is kept.
    std::string token = split_credential(access).first;
    return on_worker(
        [refresh, token](http::Loop& loop) { return refresh_access_token(loop, refresh, token); });
  }
  // Only "revoke" is left here, because handle rejects unknown actions. A new action added to
  // handle's list but not given a branch above would end up revoking the credential.
  return on_worker([refresh, access](http::Loop& loop) -> Result<json::Value> {
    auto revoked = revoke_token(loop, refresh, access);
    if (!revoked) return std::move(revoked).take_error();
    return reply_of("success", json::Value::object());
  });
}

// Parses the request, checks the action and turns every failed Result into an error reply. Faults
// raised along the way are left to handle_oauth_request.
json::Value handle(const abi::HostStr* request) {
  const std::string text(sdk::provider::host_utf8_or_fault(request));
  auto parsed = json::parse(text);
  if (!parsed) return oauth_error_reply("invalid OAuth request");
  const std::string action = json::string_member_or(*parsed, "action", "");
  if (action != "begin" && action != "exchange" && action != "refresh" && action != "revoke") {
    return oauth_error_reply("OAuth action must be one of begin, exchange, refresh, revoke");
  }
  const json::Value* input = json::find_member(*parsed, "input");
  // A missing or non-object input becomes an empty object, so run_step can look up members without
  // checking its type.
  auto reply = run_step(action, input && input->is_object() ? *input : json::Value::object());
  if (!reply) return oauth_error_reply(reply.error());
  return std::move(*reply);
}

}  // namespace

// ---- shared pieces ----

OAuthClientSource environment_client_source() {
  return OAuthClientSource{[](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view doesn't promise, hence the copy. The
    // value is copied too, because the pointer belongs to the environment.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    const std::string text(value);
    // Ill-formed UTF-8 counts as unset, so such a value ends in the not-configured message.
    if (text::first_ill_formed(text)) return std::nullopt;
    return text;
  }};
}

Result<OAuthClientConfig> oauth_client_config(const OAuthClientSource& source) {
  // An empty lookup function, an unset variable and a blank value all count as missing. A usable
  // value is returned untrimmed, with any spaces around it.
  const auto usable = [&](std::string_view name) -> std::optional<std::string> {
    auto value = source.lookup ? source.lookup(name) : std::nullopt;
    if (!value || text::is_blank(*value)) return std::nullopt;
    return value;
  };
  auto id = usable(kClientIdVariable);
  auto secret = usable(kClientSecretVariable);
  if (!id || !secret) {
    return fail("Antigravity OAuth is not configured: set " + std::string(kClientIdVariable) +
                " and " + std::string(kClientSecretVariable) +
                " when building qel-providers, or export both in the runtime environment.");
  }
  return OAuthClientConfig{std::move(*id), std::move(*secret)};
}

Result<BeginResult> begin_login(const OAuthClientSource& source) {
  // The two values are drawn separately because the state travels in the URL while the verifier
  // stays here until the token exchange. Deriving one from the other would undo that separation.
  std::array<uint8_t, 32> verifier_bytes{};
  std::array<uint8_t, 32> state_bytes{};
  if (auto filled = platform::fill_random(verifier_bytes); !filled)
    return std::move(filled).take_error();
  if (auto filled = platform::fill_random(state_bytes); !filled)
    return std::move(filled).take_error();
  auto config = oauth_client_config(source);
  if (!config) return std::move(config).take_error();
  auto authorize = origin_setting(kAuthorizeOrigin);
  if (!authorize) return std::move(authorize).take_error();

  BeginResult begun;
  begun.verifier = base64url(verifier_bytes.data(), verifier_bytes.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // PKCE hashes the verifier as it will be sent, so the digest is over the base64url text, not
  // over the 32 raw bytes.
  SHA256(reinterpret_cast<const unsigned char*>(begun.verifier.data()), begun.verifier.size(),
         digest);
  const std::string challenge = base64url(digest, sizeof digest);
  begun.state = base64url(state_bytes.data(), state_bytes.size());
  std::string scope;
  // Builds one space-separated list, as OAuth expects, with the host put before each path. The
  // separator is added only from the second scope on.
  for (const std::string_view path : kScopes) {
    if (!scope.empty()) scope.push_back(' ');
    scope.append(kScopeHost).append(path);
  }
  // Google issues a refresh token for offline access, and asking for consent makes it issue one
  // again to an account that has already agreed. exchange_code fails without that token, so both
  // parameters are needed.
  begun.url = *authorize + "/o/oauth2/v2/auth?" +
              form_encode({{"client_id", config->client_id},
                           {"response_type", "code"},
                           {"redirect_uri", std::string(kRedirectUri)},
                           {"scope", scope},
                           {"code_challenge", challenge},
                           {"code_challenge_method", "S256"},
                           {"state", begun.state},
                           {"access_type", "offline"},
                           {"prompt", "consent"}});
  return begun;
}

void store_pending_login(PendingLogins& store, std::string state, PendingLogin login,
                         MonotonicTime now) {
  // Expired logins go first, then the oldest ones until at most 7 remain, which leaves room for
  // the new one: a store of 8 live logins loses its first entry and ends at 8 again. This relies
  // on the vector staying in insertion order.
  drop_expired(store, now);
  while (store.size() > kMaxPendingLogins - 1) store.erase(store.begin());
  // A state already present has its login replaced in place, so no state appears twice and a take
  // finds at most one match.
  for (auto& entry : store) {
    if (entry.first == state) {
      entry.second = std::move(login);
      return;
    }
  }
  store.emplace_back(std::move(state), std::move(login));
}

Result<PendingLogin> take_pending_login(PendingLogins& store, const CallbackInput& input,
                                        MonotonicTime now) {
  drop_expired(store, now);
  // A bare code carries no state to match, so the last entry in the store, the newest, is used.
  if (!input.from_url) {
    if (store.empty()) return fail("Start Antigravity login before pasting the code");
    PendingLogin login = std::move(store.back().second);
    store.pop_back();
    return login;
  }
  // A URL must name a login that is still stored. One without a state, with an unknown state or
  // with an expired login falls through to the error below, and the live logins stay untouched.
  if (input.state) {
    for (auto it = store.begin(); it != store.end(); ++it) {
      if (it->first == *input.state) {
        PendingLogin login = std::move(it->second);
        store.erase(it);
        return login;
      }
    }
  }
  return fail("This login code belongs to a different login attempt; start again");
}

// Takes no lock; callers changing the process-wide map must hold refresh_map_lock. An empty access
// token is ignored, so a lookup for "" can't find anything.
void remember_refresh_for_access(AccessRefreshMap& map, std::string_view access_token,
                                 std::string refresh) {
  if (access_token.empty()) return;
  const size_t before = map.size();
  forget_access(map, access_token);
  // An unchanged size means the token is new, and only then may a full map lose its oldest entry.
  // With A, B, C, D stored, adding E leaves B, C, D, E, while adding B again leaves A, C, D, B.
  if (map.size() == before && map.size() >= kMaxRememberedAccess) map.erase(map.begin());
  map.emplace_back(std::string(access_token), std::move(refresh));
}

// Returns a copy, which stays valid after the lock is released and the map changes.
std::string refresh_for_access(std::string_view access_token) {
  std::lock_guard lock(refresh_map_lock());
  for (const auto& entry : refresh_map()) {
    if (entry.first == access_token) return entry.second;
  }
  return "";
}

AccessRefreshMap access_refresh_snapshot() {
  std::lock_guard lock(refresh_map_lock());
  return refresh_map();
}

json::Value credential_reply(std::string access, std::string refresh, const json::Value& expires) {
  int64_t expires_at = 0;
  // Converts milliseconds to whole seconds, dropping the fraction: 1700003599999 becomes
  // 1700003599. Signed and unsigned integers are read in their own type, so large values aren't
  // first squeezed into the other one.
  if (expires.is_number_integer()) {
    expires_at = expires.is_number_unsigned()
                     ? static_cast<int64_t>(std::min<uint64_t>(
                           expires.get<uint64_t>() / 1000,
                           static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
                     : expires.get<int64_t>() / 1000;
  } else if (expires.is_number()) {
    const double seconds = std::trunc(expires.get<double>() / 1000);
    // The bound is 2^63, the first double past the int64 range. Casting a value outside that range
    // is undefined in C++, so such values are clamped to the ends instead.
    if (seconds >= 9.2233720368547758e18) {
      expires_at = std::numeric_limits<int64_t>::max();
    } else if (seconds > -9.2233720368547758e18) {
      expires_at = static_cast<int64_t>(seconds);
    } else {
      expires_at = std::numeric_limits<int64_t>::min();
    }
  }
  json::Value payload = json::Value::object();
  payload["access"] = std::move(access);
  payload["refresh"] = std::move(refresh);
  payload["expires_at"] = expires_at;
  return reply_of("credential", std::move(payload));
}

json::Value oauth_error_reply(std::string message) {
  json::Value payload = json::Value::object();
  payload["message"] = std::move(message);
  return reply_of("error", std::move(payload));
}

extern "C" uint32_t handle_oauth_request(const abi::HostStr* request,
                                         abi::HostStr* reply) noexcept {
  if (reply == nullptr) return 2;
  // The function is noexcept and called across a C boundary, so a fault in handle must not leave
  // it. An empty result stands for such a fault and becomes an error reply below.
  std::optional<json::Value> handled =
      sdk::contained(std::nullopt, [&] { return std::optional(handle(request)); });
  json::Value answer =
      handled ? std::move(*handled) : oauth_error_reply("Antigravity OAuth panicked");
  // Serializing the answer and filling the host's buffer can fail as well, and they run after the
  // first guard has ended, so they get one of their own.
  return sdk::guarded("handle_oauth_request", [&]() -> uint32_t {
    const bool error = answer["kind"] == "error";
    *reply = sdk::provider::into_host_buffer_null_if_empty(json::write(answer));
    // The code follows from the reply's kind, so error replies built by handle and the one built
    // after a fault both give 1.
    return error ? 1 : 0;
  });
}

}  // namespace qel::providers::antigravity
