#pragma once
// Proxy decisions from the proxy variables (<scheme>_proxy, all_proxy,
// no_proxy), computed here because curl's own rules differ; callers hand the
// answer to `ClientOptions::proxy` and curl never reads the environment.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qel/result.hpp"

namespace qel::http {

// Values that take the place of the process environment, by exact name.
using EnvOverrides = std::map<std::string, std::string>;

// No proxy, or the normalised text of an http or https proxy URL.
using ProxyChoice = std::optional<std::string>;

// Which spelling of a variable wins when both are set.
enum class EnvCase { LowerFirst, UpperFirst };

struct ProxyEnv {
  EnvCase order = EnvCase::LowerFirst;
  const EnvOverrides* overrides = nullptr;  // consulted before the environment
  // The failure for a proxy URL of another scheme; " Got <scheme>:" follows.
  std::string_view unsupported_text = "unsupported proxy scheme.";
};

// The name in the preferred case, then in the other one: first in the
// overrides, then in the environment. A variable set to "" counts as set;
// one that is not valid UTF-8 counts as unset. "" when neither is set.
std::string env_lookup(const ProxyEnv& env, std::string_view name);

// Whether no_proxy excludes the host (lower case, IPv6 in brackets) on that
// port: "*", or entries separated by commas or white space, each a host, a
// ".suffix" or "*suffix", with an optional ":port".
bool no_proxy_matches(const ProxyEnv& env, std::string_view host, uint16_t port);

// The proxy for a target: none when the URL has no host or no_proxy
// excludes it; else <scheme>_proxy, then all_proxy (a value without "://"
// taking the target's scheme). Fails with "invalid target URL ...",
// "invalid proxy URL ..." (passwords masked) or `unsupported_text` for any
// scheme but http and https.
Result<ProxyChoice> proxy_from_env(const ProxyEnv& env, std::string_view target_url);

}  // namespace qel::http
