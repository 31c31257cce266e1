#pragma once
// URL reading for the HTTP layer and its callers, over curl's URL parser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/result.hpp"

namespace qel::http {

struct Url {
  std::string scheme;  // lower case
  // Lower case, an IPv6 address in brackets; empty for a URL without an
  // authority ("mailto:x", "file:///etc").
  std::string host;
  std::optional<uint16_t> port;  // only when the URL names one
  // The normalised text: lower-case scheme and host, "/" for an empty path.
  std::string text;
  // A user name or a password is present (even an empty password).
  bool has_userinfo = false;
};

// Reads an absolute URL. A failure is the parser's description of it, for
// example "Bad hostname"; the input is not repeated in it.
Result<Url> parse_url(std::string_view text);

// The user name and password of a "scheme://user:password@host" URL, as
// written (percent-encoded) and decoded as curl sends them. None when the
// text does not parse or names neither.
struct UserInfo {
  std::string user;
  std::string password;
  std::string decoded_user;
  std::string decoded_password;
};
std::optional<UserInfo> url_userinfo(std::string_view text);

// The port a scheme implies: 80 for http and ws, 443 for https and wss, 21
// for ftp, 70 for gopher, 0 for every other scheme.
uint16_t default_port(std::string_view scheme);

// `reference` read against `base` (a Location header against the URL that
// sent it). Fails with the parser's description.
Result<std::string> resolve_url(std::string_view base, std::string_view reference);

// The text with the password of a "scheme://user:password@host" form
// replaced by "***", for error texts. Works on texts that do not parse too.
std::string mask_url_password(std::string_view text);

}  // namespace qel::http
