// The provider plug-in's proxy rules: the shared ones, lower-case variables
// first, with the provider's own text for an unsupported proxy scheme.
#include "qel/http/proxy_env.hpp"

#include "qel/ai/http_client.hpp"

namespace qel::ai {
namespace {

http::ProxyEnv provider_env(const EnvOverrides* overrides) {
  return http::ProxyEnv{
      http::EnvCase::LowerFirst, overrides,
      "Unsupported proxy protocol. SOCKS and PAC proxy URLs are not supported; use an HTTP or "
      "HTTPS proxy URL."};
}

}  // namespace

std::string env_lookup(const EnvOverrides* overrides, std::string_view name) {
  return http::env_lookup(provider_env(overrides), name);
}

bool no_proxy_matches(std::string_view host, uint16_t port, const EnvOverrides* overrides) {
  return http::no_proxy_matches(provider_env(overrides), host, port);
}

Result<ProxyChoice> proxy_from_env(std::string_view target_url, const EnvOverrides* overrides) {
  return http::proxy_from_env(provider_env(overrides), target_url);
}

}  // namespace qel::ai
