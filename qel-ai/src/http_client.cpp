/*
 * Creates the HTTP client for a base address, using the proxy settings found in the environment,
 * and supplies a default user agent that names the system and processor chosen at compile time.
 */
#include "qel/ai/http_client.hpp"

#include "qel/http/headers.hpp"
#include "qel/text/ascii.hpp"

namespace qel::ai {
namespace {

constexpr std::string_view kOperatingSystem =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#else
    "linux";
#endif

constexpr std::string_view kArchitecture =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#else
    "unknown";
#endif

}  // namespace

Result<std::shared_ptr<const http::Client>> build_ai_http_client(
    std::string_view base_url, std::optional<int64_t> idle_timeout_ms,
    const EnvOverrides* overrides) {
  auto proxy = proxy_from_env(base_url, overrides);
  if (!proxy) return std::move(proxy).take_error();
  http::ClientOptions options;
  options.proxy = std::move(*proxy);
  options.max_redirects = 10;
  // Without a given timeout, idle connections get 300000 ms, which is five minutes.
  options.idle_connection_timeout = std::chrono::milliseconds(idle_timeout_ms.value_or(300000));
  auto client = http::Client::create(std::move(options));
  if (!client) return fail("builder error: " + client.error());
  return client;
}

std::string default_user_agent() {
  return "qel/0.8.3 (" + std::string(kOperatingSystem) + "; " + std::string(kArchitecture) + ")";
}

bool ensure_user_agent(HeaderMap& headers) {
  // The names are compared one by one because a caller may have spelled the header in another
  // case; its value then stays.
  for (const auto& [name, value] : headers) {
    if (text::ascii_iequals(name, "user-agent")) return false;
  }
  headers.emplace("user-agent", default_user_agent());
  return true;
}

}  // namespace qel::ai
