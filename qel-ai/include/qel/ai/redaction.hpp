#pragma once
// Masking of secrets in the error texts of every provider's stream. A stream
// records the credentials and project ids it handled; every text that ends
// it passes through redact_error_text before the host sees it.
//
// An error body may echo a secret as it was sent or as a JSON writer spelt
// it: any of its characters as a \uXXXX escape (either case of hex digit, a
// surrogate pair beyond the Basic Multilingual Plane), or as a short escape
// (\" \\ \/ \b \f \n \r \t), also with the backslashes doubled again by a
// JSON text quoted inside another. A known secret is found in each of these
// forms.
#include <string>
#include <string_view>
#include <vector>

#include "qel/ai/model.hpp"

namespace re2 {
class RE2;
}

namespace qel::ai {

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
// adds its credentials on their own as well.
void add_secret_header_values(RedactionContext& context, const HeaderMap& headers);

// Counted in UTF-16 units: none gives "", up to 8 gives "****", more gives
// the first 4 units, "****" and the last 4 (a surrogate half cut from its
// partner becomes U+FFFD).
std::string mask_identifier(std::string_view value);

// Known project ids masked (the id's own mask, whichever form it was written
// in), project-key values masked, known credentials, JSON web tokens and
// bearer tokens replaced, in that order.
std::string redact_error_text(std::string_view text, const std::vector<std::string>& credentials,
                              const std::vector<std::string>& project_ids);
inline std::string redact_error_text(std::string_view text, const RedactionContext& context) {
  return redact_error_text(text, context.credentials, context.project_ids);
}

// The three fixed expressions, compiled on first use and shared for the
// life of the process.
enum class PinnedExpression { ProjectKey, JsonWebToken, Bearer };
const re2::RE2& pinned_redaction_expression(PinnedExpression which);

}  // namespace qel::ai
