// Where a chat-completions request goes and what it carries: the URL made
// from the model's base, the API key and the request headers.
#include <cstdlib>

#include "qel/ai/openai_completions.hpp"
#include "qel/http/headers.hpp"
#include "qel/text/ascii.hpp"
#include "qel/text/utf8.hpp"

namespace qel::ai {
namespace {

// Picks the API key, puts it into the headers and builds the address. resolve_api_key takes the
// first source that has a key, and set_authorization passes the result to set_header, which
// matches names without regard to ASCII case. has_auth_header can then inspect the finished map.
// chat_completions_url completes a base that may already hold a version segment or the whole path.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// v, one or more digits, then only letters, digits, "-" and "_".
bool is_version_segment(std::string_view segment) {
  if (segment.size() < 2 || segment[0] != 'v') return false;
  std::size_t at = 1;
  while (at < segment.size() && segment[at] >= '0' && segment[at] <= '9') ++at;
  if (at == 1) return false;
  for (; at < segment.size(); ++at) {
    const char c = segment[at];
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> resolve_api_key(const std::optional<std::string>& provider_key,
                                           const StreamOptions& options, bool allow_environment) {
  // A key that is set wins even if it is an empty string; only the environment value is checked
  // for content.
  if (options.apiKey) return options.apiKey;
  if (provider_key) return provider_key;
  if (allow_environment) {
    const char* value = std::getenv("OPENAI_API_KEY");
    if (value != nullptr && *value != '\0' && !text::first_ill_formed(value)) {
      return std::string(value);
    }
  }
  return std::nullopt;
}

void set_header(HeaderMap& headers, std::string_view name,
                const std::optional<std::string>& value) {
  // Every spelling is removed first, so "X-Api-Key" cannot stay beside "x-api-key". With no value
  // the call therefore deletes the header.
  std::erase_if(headers, [&](const auto& entry) { return text::ascii_iequals(entry.first, name); });
  if (value) headers.emplace(std::string(name), *value);
}

void set_authorization(HeaderMap& headers, const std::optional<std::string>& key) {
  // Without a key, an authorization header set earlier stays as it is.
  if (!key) return;
  set_header(headers, "authorization", "Bearer " + *key);
}

bool has_auth_header(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    if (text::ascii_iequals(name, "authorization") || text::ascii_iequals(name, "x-api-key")) {
      return true;
    }
  }
  return false;
}

// A base ending in "/v1/" gains only "/chat/completions", while one ending in "/api" gains
// "/v1/chat/completions".
std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  if (base_url.ends_with("/chat/completions")) return url;
  const std::size_t slash = base_url.rfind('/');
  const std::string_view segment =
      slash == std::string_view::npos ? base_url : base_url.substr(slash + 1);
  url += is_version_segment(segment) ? "/chat/completions" : "/v1/chat/completions";
  return url;
}

}  // namespace qel::ai
