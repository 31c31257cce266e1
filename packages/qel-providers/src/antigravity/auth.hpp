#pragma once
// The Antigravity sign-in: the handler the host calls for each of its four
// steps (begin, exchange, refresh, revoke), and the pieces the steps share:
// the client configuration, the PKCE begin, the pending logins and the
// access-to-refresh map the streams consult. The texts they read and write
// are oauth_codec.hpp's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "antigravity/oauth_codec.hpp"
#include "qel/json/fwd.hpp"
#include "qel/result.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::providers::antigravity {

// `request` is borrowed; `reply` receives a plug-in buffer of exact size,
// released by the host through the plug-in's free_result. 0 for a reply of
// kind interaction, credential or success; 1 for an error reply; 2 (nothing
// read or written) for a null reply slot. Returns when the step is done.
extern "C" uint32_t handle_oauth_request(const abi::HostStr* request, abi::HostStr* reply) noexcept;

inline constexpr std::string_view kRedirectUri = "http://localhost:51121/oauth-callback";

// Where the client id and secret come from: the run-time environment only
// (the build carries none).
struct OAuthClientSource {
  // The variable's value when set and valid UTF-8.
  std::function<std::optional<std::string>(std::string_view name)> lookup;
};
OAuthClientSource environment_client_source();

struct OAuthClientConfig {
  std::string client_id;
  std::string client_secret;
};
// Both must be set and not blank; else the not-configured text.
Result<OAuthClientConfig> oauth_client_config(const OAuthClientSource& source);

struct BeginResult {
  std::string url;
  std::string state;
  std::string verifier;
};
// Fresh verifier and state (32 random bytes each, base64url), the S256
// challenge, and the authorization URL. Stores nothing.
Result<BeginResult> begin_login(const OAuthClientSource& source);

using MonotonicTime = std::chrono::steady_clock::time_point;

struct PendingLogin {
  std::string verifier;
  MonotonicTime created;
};
// Insertion-ordered; at most 8 entries, none 600 s old or older after a
// store or take.
using PendingLogins = std::vector<std::pair<std::string, PendingLogin>>;

void store_pending_login(PendingLogins& store, std::string state, PendingLogin login,
                         MonotonicTime now);
// A bare code takes the newest login; a URL the one of its state.
Result<PendingLogin> take_pending_login(PendingLogins& store, const CallbackInput& input,
                                        MonotonicTime now);

// Bare access token to the refresh text stored with it; at most 4 entries,
// insertion-ordered.
using AccessRefreshMap = std::vector<std::pair<std::string, std::string>>;
void remember_refresh_for_access(AccessRefreshMap& map, std::string_view access_token,
                                 std::string refresh);

// The process-wide map under its lock: the refresh text recorded for the
// bare access token (compared byte for byte), or "".
std::string refresh_for_access(std::string_view access_token);
// A copy of the process-wide map, oldest first.
AccessRefreshMap access_refresh_snapshot();

// The reply of kind "credential"; `expires` in milliseconds since the epoch
// (expires_at 0 when it is not a number).
json::Value credential_reply(std::string access, std::string refresh, const json::Value& expires);
json::Value oauth_error_reply(std::string message);

}  // namespace qel::providers::antigravity
