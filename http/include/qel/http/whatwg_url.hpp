#pragma once
// URL parsing by the WHATWG URL Standard, for the URLs that users and
// servers write (web fetch targets and their redirects, MCP endpoints):
// special schemes in full (hosts with IDNA, IPv4 number forms, IPv6
// compression, dot segments, percent-encoding), other schemes well enough
// to name their scheme, and references resolved against a base.
// Written here because curl's URL parser follows RFC 3986, not WHATWG.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/result.hpp"

namespace qel::http {

enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

struct WhatwgUrl {
  std::string scheme;  // lower case, without ':'
  bool special = false;
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  HostKind host_kind = HostKind::None;
  std::string host;  // serialised: ASCII domain, dotted IPv4, "[v6]"
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};
  std::optional<uint16_t> port;  // absent for the scheme's default
  bool opaque_path = false;
  std::string path;  // an opaque path as it is, or the segments joined
  std::vector<std::string> segments;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string href;  // the serialised URL
};

// The failure is one of the parser's texts: "empty host", "invalid
// international domain name", "invalid port number", "invalid IPv4
// address", "invalid IPv6 address", "invalid domain character", "relative
// URL without a base", "URLs more than 4 GB are not supported".
Result<WhatwgUrl> parse_whatwg_url(std::string_view input, const WhatwgUrl* base = nullptr);

// The port a special scheme implies; none for other schemes.
std::optional<uint16_t> special_default_port(std::string_view scheme);

}  // namespace qel::http
