#pragma once
// Masking of secrets in error texts. A caller records the credentials and
// project ids a request carried; every text that reports its failure passes
// through redact_error_text before the host sees it. The providers' streams
// and the MCP client share it.
//
// An error body may echo a secret as it was sent or as a JSON writer spelt
// it: any of its characters as a \uXXXX escape (either case of hex digit, a
// surrogate pair beyond the Basic Multilingual Plane), or as a short escape
// (\" \\ \/ \b \f \n \r \t), also as a JSON text quoted inside another,
// whose backslashes are doubled or written \u005c and whose escapes may be
// escaped again. A known secret is found in each of these forms.
//
// A secret shorter than kWholeTokenBelow characters is found only where it
// stands as a whole token (no ASCII letter, digit or underscore right before
// or after it): a one-character dummy key must not eat every "e" or "1" of
// the texts around it.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace qel::http {

inline constexpr std::size_t kWholeTokenBelow = 8;

struct RedactionContext {
  std::vector<std::string> credentials;  // replaced by "[credential]"
  std::vector<std::string> project_ids;  // masked, still told apart
};

// Both ignore the empty text and a text already held.
void add_known_credential(RedactionContext& context, std::string_view text);
void add_known_project_id(RedactionContext& context, std::string_view text);

// The values of the headers that carry credentials, as credentials: a name
// holding "auth", "key", "token", "secret", "cookie" or "password" in any
// ASCII case. A value written "<scheme> <credentials>" ("Bearer sk-...")
// adds its credentials on their own as well; a cookie header adds the value
// of each of its "name=value" pairs on its own too.
void add_secret_header_values(RedactionContext& context,
                              const std::map<std::string, std::string>& headers);

// The values of environment variables named as those headers are
// ("API_KEY", "GITHUB_TOKEN", "DB_PASSWORD"); PATH, HOME and the like are
// no secrets and stay readable in the texts.
void add_secret_env_values(RedactionContext& context,
                           const std::map<std::string, std::string>& env);

// The password a proxy URL carries ("http://user:password@proxy:3128"), as
// written and percent-decoded, with its user ("user:password") and as the
// Basic credentials sent for it. A URL without a password adds nothing.
void add_proxy_credentials(RedactionContext& context, std::string_view proxy_url);

// Counted in UTF-16 units: none gives "", up to 8 gives "****", more gives
// the first 4 units, "****" and the last 4 (a surrogate half cut from its
// partner becomes U+FFFD).
std::string mask_identifier(std::string_view value);

// Whether the text is all there is, or the head of a longer body cut at a
// size bound: the tail of a cut text that begins a known secret (spelt in
// any form) is masked as the secret would be.
enum class TextEnd { Whole, Cut };

// Known project ids masked (the id's own mask, whichever form it was written
// in), project-key values masked, known credentials, JSON web tokens and
// bearer tokens replaced, in that order.
std::string redact_error_text(std::string_view text, const std::vector<std::string>& credentials,
                              const std::vector<std::string>& project_ids,
                              TextEnd end = TextEnd::Whole);
inline std::string redact_error_text(std::string_view text, const RedactionContext& context,
                                     TextEnd end = TextEnd::Whole) {
  return redact_error_text(text, context.credentials, context.project_ids, end);
}

// The three fixed expressions, compiled on first use and shared for the
// life of the process.
enum class PinnedExpression { ProjectKey, JsonWebToken, Bearer };
const re2::RE2& pinned_redaction_expression(PinnedExpression which);

}  // namespace qel::http
