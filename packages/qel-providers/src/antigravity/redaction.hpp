#pragma once
// Masking of secrets in the error texts of a stream. A stream records the
// credentials and project ids it handled; every text that ends it passes
// through redact_error_text before the host sees it.
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace qel::providers::antigravity {

struct RedactionContext {
  std::vector<std::string> credentials;  // replaced by "[credential]"
  std::vector<std::string> project_ids;  // masked, still told apart
};

// Both ignore the empty text and a text already held.
void add_known_credential(RedactionContext& context, std::string_view text);
void add_known_project_id(RedactionContext& context, std::string_view text);

// Counted in UTF-16 units: none gives "", up to 8 gives "****", more gives
// the first 4 units, "****" and the last 4 (a surrogate half cut from its
// partner becomes U+FFFD).
std::string mask_identifier(std::string_view value);

// Known project ids masked, project-key values masked, known credentials,
// JSON web tokens and bearer tokens replaced, in that order.
std::string redact_error_text(std::string_view text, const std::vector<std::string>& credentials,
                              const std::vector<std::string>& project_ids);
inline std::string redact_error_text(std::string_view text, const RedactionContext& context) {
  return redact_error_text(text, context.credentials, context.project_ids);
}

// The three fixed expressions, compiled on first use and shared for the
// life of the process.
enum class PinnedExpression { ProjectKey, JsonWebToken, Bearer };
const re2::RE2& pinned_redaction_expression(PinnedExpression which);

}  // namespace qel::providers::antigravity
