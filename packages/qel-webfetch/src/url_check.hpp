#pragma once
// Whether the web fetch may request a URL: http or https, no credentials,
// no local host name, no private or local address, literal or resolved.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qel/http/whatwg_url.hpp"
#include "qel/result.hpp"

namespace qel::webfetch {

using Ipv4 = uint32_t;
using Ipv6 = std::array<uint8_t, 16>;
using IpAddress = std::variant<Ipv4, Ipv6>;

// The addresses of (name, port), in the resolver's order; none when the
// name does not resolve.
using Resolver =
    std::function<std::optional<std::vector<IpAddress>>(const std::string& name, uint16_t port)>;

// The system resolver (getaddrinfo).
Resolver system_resolver();

struct CheckedUrl {
  http::WhatwgUrl url;
  uint16_t port = 0;                // explicit or the scheme's default
  std::vector<IpAddress> resolved;  // a domain's vetted addresses; empty otherwise
};

// The URL, or the refusal message. A name that does not resolve is accepted.
Result<CheckedUrl> check_fetch_url(std::string_view text, const Resolver& resolver);
// The same for a parsed URL (a redirect target).
Result<CheckedUrl> check_parsed_url(http::WhatwgUrl url, const Resolver& resolver);

// Every address that is not globally reachable: private, local, shared,
// reserved, documentation and benchmarking ranges and multicast. IPv6 forms
// that embed an IPv4 address (mapped, compatible, NAT64, 6to4) are judged
// by that address.
bool is_private_or_local(const IpAddress& address);
bool is_localhost(std::string_view host);

std::string address_text(const IpAddress& address);  // an IPv6 address without brackets

inline constexpr std::string_view kResolvesPrivate = "hostname resolves to a private or local IP";

}  // namespace qel::webfetch
