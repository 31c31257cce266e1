#pragma once
// The Antigravity module's road to the network: the service origins (each a
// setting read at use), the endpoint set built from them, the client
// identification and the headers of Cloud Code calls, and one generic
// request with its body read separately.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/http/client.hpp"
#include "qel/http/headers.hpp"
#include "qel/http/loop.hpp"
#include "qel/result.hpp"

namespace qel::providers::antigravity {

// A service origin: the environment variable that overrides it and the
// public default.
struct OriginSetting {
  std::string_view name;
  std::string_view default_origin;
};
inline constexpr OriginSetting kAuthorizeOrigin{"QEL_ANTIGRAVITY_AUTHORIZE_ORIGIN",
                                                "https://accounts.google.com"};
// The token and revoke endpoints.
inline constexpr OriginSetting kOAuthOrigin{"QEL_ANTIGRAVITY_OAUTH_ORIGIN",
                                            "https://oauth2.googleapis.com"};
inline constexpr OriginSetting kUserInfoOrigin{"QEL_ANTIGRAVITY_USERINFO_ORIGIN",
                                               "https://www.googleapis.com"};
inline constexpr OriginSetting kDailyOrigin{"QEL_ANTIGRAVITY_DAILY_ORIGIN",
                                            "https://daily-cloudcode-pa.sandbox.googleapis.com"};
// Also the base URL of every catalog model.
inline constexpr OriginSetting kProductionOrigin{"QEL_ANTIGRAVITY_PRODUCTION_ORIGIN",
                                                 "https://cloudcode-pa.googleapis.com"};

// The origin in use: the default when the variable is unset or empty, else
// its value when it is an https origin, or an http one on 127.0.0.1, ::1 or
// localhost, with no user info, path, query or fragment (returned without
// trailing "/"). Otherwise fails with "Antigravity setting NAME is not a
// usable origin (https, or http on loopback)".
Result<std::string> origin_setting(const OriginSetting& setting);
// The same, falling back to the default when the value is not usable.
std::string origin_or_default(const OriginSetting& setting);

// Absolute URLs of the sign-in and of the Cloud Code service.
struct AntigravityEndpoints {
  std::string token_url;                 // <oauth>/token
  std::string userinfo_url;              // <userinfo>/oauth2/v1/userinfo?alt=json
  std::string revoke_url;                // <oauth>/revoke
  std::vector<std::string> code_assist;  // daily origin, then production origin
};
// Built anew from the settings on each call; the first unusable setting's
// text when one is not usable.
Result<AntigravityEndpoints> oauth_endpoints();

// "antigravity/cli/1.3.5 (aidev_client; os_type=linux; arch=<amd64|arm64>;
// cl=509079241; auth_method=consumer)".
std::string antigravity_user_agent();

// User-Agent, then "Authorization: Bearer <token>", then
// "Content-Type: application/json".
http::Headers code_assist_headers(std::string_view access_token, std::string_view user_agent);

// What one Antigravity operation sends its requests with.
struct AntigravityTransport {
  AntigravityEndpoints endpoints;
  std::string userAgent;
  std::shared_ptr<const http::Client> client;
};

struct TransportRequest {
  std::string url;
  std::string method;
  http::Headers headers;  // sent in this order
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};  // the whole exchange, body included
};

// The body of a response as it still arrives; shared with the transfer.
class ResponseBody;

struct TransportResponse {
  uint16_t status = 0;
  std::string reason;  // the standard phrase of `status`, empty when it has none
  // Reading it is optional; dropping it unread stops the transfer.
  std::shared_ptr<ResponseBody> body;
};

// Sends the request on `runtime` through the transport's client and waits
// for the response head; the status is not judged, and a redirect is not
// followed (its own status is the answer). Fails with the client's
// description of the failure ("error sending request for url (...): ...",
// a time-out included). Blocks the calling thread: never call it on the
// runtime's own thread. `runtime` must outlive the response.
Result<TransportResponse> send_transport_request(http::Loop& runtime,
                                                 const AntigravityTransport& transport,
                                                 TransportRequest request);

// The sign-in and project answers are small JSON documents: a body that
// grows past this is not read on.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;

// Waits for the rest of the body and gives it as UTF-8 (ill-formed bytes as
// U+FFFD), or the client's description of why it could not be read, or, for
// a body past kMaxAnswerBytes, `step` followed by " answer longer than 4
// MiB".
Result<std::string> read_response_text(TransportResponse& response, std::string_view step);

}  // namespace qel::providers::antigravity

// Stream side: identifiers, the streamed generate call and its body reads.
namespace qel::providers::antigravity {

// A random version-4 UUID in its 36-character lower-case form, or
// "random source failed: " and the system's reason.
Result<std::string> random_uuid();

// Whether "gpt-oss" occurs in the text (case-sensitive).
bool is_gpt_oss(std::string_view text);

}  // namespace qel::providers::antigravity
