#pragma once
// The provider plug-in's HTTP clients and the proxy rules they follow. The
// proxy is decided here, once per client, from the proxy variables; curl is
// handed the answer and never reads the environment itself.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/ai/model.hpp"
#include "qel/http/client.hpp"
#include "qel/result.hpp"

namespace qel::ai {

// Looked at before the process environment; names compared exactly.
using EnvOverrides = std::map<std::string, std::string>;

// No proxy, or the normalised text of an http or https proxy URL.
using ProxyChoice = std::optional<std::string>;

// A client for `base_url`: its proxy from `proxy_from_env`, at most 10
// redirects, idle pooled connections closed after `idle_timeout_ms` (absent:
// 300000; 0 or below: never). Fails with the proxy rules' text, or with
// "builder error: ..." when the client cannot be made.
Result<std::shared_ptr<const http::Client>> build_ai_http_client(
    std::string_view base_url, std::optional<int64_t> idle_timeout_ms = std::nullopt,
    const EnvOverrides* overrides = nullptr);

// The proxy for a target: none when the URL has no host or no_proxy
// excludes it; else <scheme>_proxy, then all_proxy (a value without "://"
// taking the target's scheme). Fails with "invalid target URL ...",
// "invalid proxy URL ..." (passwords masked) or the unsupported-protocol
// text for any scheme but http and https.
Result<ProxyChoice> proxy_from_env(std::string_view target_url,
                                   const EnvOverrides* overrides = nullptr);

// The lower-case name, then the upper-case one: first in the overrides, then
// in the environment. A variable set to "" counts as set; one that is not
// valid UTF-8 counts as unset. "" when neither is set.
std::string env_lookup(const EnvOverrides* overrides, std::string_view name);

// Whether no_proxy excludes the host (lower case, IPv6 in brackets) on that
// port.
bool no_proxy_matches(std::string_view host, uint16_t port,
                      const EnvOverrides* overrides = nullptr);

// "qel/0.8.3 (<os>; <architecture>)" for the platform built for.
std::string default_user_agent();

// Adds "user-agent" with the default text unless some header already has
// that name in any ASCII case; true when it added one.
bool ensure_user_agent(HeaderMap& headers);

}  // namespace qel::ai
