// The proxy rules, computed here because curl's own rules differ (its own
// case order, NO_PROXY without ports, SOCKS allowed).
#include "qel/http/proxy_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "qel/http/url.hpp"
#include "qel/text/ascii.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::http {
namespace {

// A value that is not well-formed UTF-8 counts as unset, so the lookup moves on to the next
// spelling.
std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || text::first_ill_formed(value)) return std::nullopt;
  return std::string(value);
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects both sides in lower case already. A plain entry matches only the exact host, while
// ".example.com" and "*.example.com" match "api.example.com" but not "example.com".
bool entry_matches(std::string_view entry, std::string_view host, uint16_t port) {
  std::string_view host_part = entry;
  const std::size_t colon = entry.rfind(':');
  if (colon != std::string_view::npos && all_digits(entry.substr(colon + 1))) {
    host_part = entry.substr(0, colon);
    unsigned long number = 0;  // saturates above the port range
    for (const char c : entry.substr(colon + 1))
      number = std::min(number * 10 + (c - '0'), 100000ul);
    // A port of 0 or above 65535 does not restrict the match: "example.com:0" matches that host on
    // every port, whereas "example.com:8080" fails for port 443.
    if (number != 0 && number <= 65535 && number != port) return false;
  }
  if (host_part.empty()) return host.empty();
  if (host_part.front() == '.') return host.ends_with(host_part);
  if (host_part.front() == '*') return host.ends_with(host_part.substr(1));
  return host == host_part;
}

}  // namespace

// Both spellings are tried in the overrides before the process environment is read. A name that is
// present but empty ends the search, so an empty override hides a value set in the process.
std::string env_lookup(const ProxyEnv& env, std::string_view name) {
  const bool upper_first = env.order == EnvCase::UpperFirst;
  const std::string first = upper_first ? text::ascii_uppercase(name) : text::ascii_lowercase(name);
  const std::string second =
      upper_first ? text::ascii_lowercase(name) : text::ascii_uppercase(name);
  if (env.overrides != nullptr) {
    if (auto found = env.overrides->find(first); found != env.overrides->end())
      return found->second;
    if (auto found = env.overrides->find(second); found != env.overrides->end())
      return found->second;
  }
  if (auto value = process_env(first)) return *value;
  if (auto value = process_env(second)) return *value;
  return {};
}

bool no_proxy_matches(const ProxyEnv& env, std::string_view host, uint16_t port) {
  const std::string list = text::ascii_lowercase(env_lookup(env, "no_proxy"));
  if (list.empty()) return false;
  if (list == "*") return true;
  const std::string lowered_host = text::ascii_lowercase(host);
  std::size_t begin = 0;
  // `begin` passes the list's size only after the last entry, which ends the loop. Neighbouring
  // separators, as in "a, b", give empty entries that are skipped.
  while (begin <= list.size()) {
    std::size_t end = list.find_first_of(", \t\n", begin);
    if (end == std::string::npos) end = list.size();
    const std::string_view entry =
        text::trim_unicode_whitespace(std::string_view(list).substr(begin, end - begin));
    if (!entry.empty() && entry_matches(entry, lowered_host, port)) return true;
    begin = end + 1;
  }
  return false;
}

// An empty choice means no proxy applies; failure is kept for URLs that do not parse and proxy
// schemes that are not supported. Exclusions are tested before any proxy variable is read, so a
// malformed proxy value does no harm to an excluded host.
Result<ProxyChoice> proxy_from_env(const ProxyEnv& env, std::string_view target_url) {
  auto target = parse_url(target_url);
  if (!target) {
    return fail("invalid target URL " + mask_url_password(target_url) + ": " + target.error());
  }
  if (target->host.empty()) return ProxyChoice{};
  // Filling in the scheme's default lets an exclusion entry with a port match a URL that leaves
  // its port out.
  const uint16_t port = target->port ? *target->port : default_port(target->scheme);
  if (no_proxy_matches(env, target->host, port)) return ProxyChoice{};

  std::string value = env_lookup(env, target->scheme + "_proxy");
  if (value.empty()) value = env_lookup(env, "all_proxy");
  if (value.empty()) return ProxyChoice{};
  if (value.find("://") == std::string::npos) value = target->scheme + "://" + value;

  auto proxy = parse_url(value);
  if (!proxy) {
    // The value may carry a password, so it is masked before it enters the message.
    return fail("invalid proxy URL " + mask_url_password(value) + ": " + proxy.error());
  }
  if (proxy->scheme != "http" && proxy->scheme != "https") {
    return fail(std::string(env.unsupported_text) + " Got " + proxy->scheme + ":");
  }
  return ProxyChoice{proxy->text};
}

}  // namespace qel::http
