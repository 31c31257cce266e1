#pragma once
// The texts of the sign-in: base64url without padding, form encoding, the
// callback the user pastes back, and the credential strings that carry a
// token with its project ids.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::providers::antigravity {

// base64url of the bytes, without "=" padding.
std::string base64url(const unsigned char* bytes, size_t length);

// application/x-www-form-urlencoded, pairs in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

struct CallbackInput {
  std::string code;
  std::optional<std::string> state;
  bool from_url = false;
};
// A trimmed absolute URL with a query gives its first "code" and "state"
// values; anything else is a bare code.
CallbackInput parse_callback_input(std::string_view text);

// The text before the first "|" (all of it without one), and what follows
// it (none when nothing does).
std::pair<std::string, std::optional<std::string>> split_credential(std::string_view text);
// "<token>|<project>", or the token alone for an empty project.
std::string format_access_credential(std::string_view access_token, std::string_view project_id);

struct RefreshParts {
  std::string refresh_token;
  std::optional<std::string> project_id;
  std::optional<std::string> managed_project_id;
};
RefreshParts parse_refresh_parts(std::string_view text);
std::string format_refresh_parts(const RefreshParts& parts);

}  // namespace qel::providers::antigravity
