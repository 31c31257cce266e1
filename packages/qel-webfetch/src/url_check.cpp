#include "url_check.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "qel/text/ascii.hpp"

namespace qel::webfetch {
namespace {

// The blocks of the special-purpose address registries that are not
// globally reachable (documentation and benchmarking ranges included), with
// the few globally reachable blocks inside them, and the multicast and
// deprecated site-local ranges. A web fetch has no business with any of
// them, and one of them holds a cloud metadata address. The socket guard
// judges peers by the same table.
struct V4Block {
  uint32_t base;
  int length;
};

constexpr V4Block kV4Refused[] = {
    {0x00000000, 8},   // "this network"
    {0x0a000000, 8},   // private use
    {0x64400000, 10},  // shared address space (carrier-grade NAT)
    {0x7f000000, 8},   // loopback
    {0xa9fe0000, 16},  // link local
    {0xac100000, 12},  // private use
    {0xc0000000, 24},  // IETF protocol assignments
    {0xc0000200, 24},  // documentation (TEST-NET-1)
    {0xc0a80000, 16},  // private use
    {0xc6120000, 15},  // benchmarking
    {0xc6336400, 24},  // documentation (TEST-NET-2)
    {0xcb007100, 24},  // documentation (TEST-NET-3)
    {0xe0000000, 4},   // multicast
    {0xf0000000, 4},   // reserved, the limited broadcast address included
};

constexpr V4Block kV4Reachable[] = {
    {0xc0000009, 32},  // port control protocol anycast
    {0xc000000a, 32},  // TURN anycast
};

struct V6Block {
  std::array<uint16_t, 8> base;
  int length;
};

constexpr V6Block kV6Refused[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0}, 128},          // unspecified
    {{0, 0, 0, 0, 0, 0, 0, 1}, 128},          // loopback
    {{0x64, 0xff9b, 1, 0, 0, 0, 0, 0}, 48},   // local-use IPv4/IPv6 translation
    {{0x100, 0, 0, 0, 0, 0, 0, 0}, 64},       // discard only
    {{0x100, 0, 0, 1, 0, 0, 0, 0}, 64},       // dummy prefix
    {{0x2001, 0, 0, 0, 0, 0, 0, 0}, 23},      // IETF protocol assignments, Teredo included
    {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, 32},  // documentation
    {{0x3fff, 0, 0, 0, 0, 0, 0, 0}, 20},      // documentation
    {{0x5f00, 0, 0, 0, 0, 0, 0, 0}, 16},      // segment routing SIDs
    {{0xfc00, 0, 0, 0, 0, 0, 0, 0}, 7},       // unique local
    {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, 10},      // link local
    {{0xfec0, 0, 0, 0, 0, 0, 0, 0}, 10},      // site local (deprecated)
    {{0xff00, 0, 0, 0, 0, 0, 0, 0}, 8},       // multicast
};

constexpr V6Block kV6Reachable[] = {
    {{0x2001, 1, 0, 0, 0, 0, 0, 1}, 128},     // port control protocol anycast
    {{0x2001, 1, 0, 0, 0, 0, 0, 2}, 128},     // TURN anycast
    {{0x2001, 1, 0, 0, 0, 0, 0, 3}, 128},     // DNS-SD service registration anycast
    {{0x2001, 3, 0, 0, 0, 0, 0, 0}, 32},      // AMT
    {{0x2001, 4, 0x112, 0, 0, 0, 0, 0}, 48},  // AS112
    {{0x2001, 0x20, 0, 0, 0, 0, 0, 0}, 28},   // ORCHIDv2
    {{0x2001, 0x30, 0, 0, 0, 0, 0, 0}, 28},   // drone remote ID
};

bool in_v4(uint32_t address, const V4Block& block) {
  const uint32_t mask = block.length == 0 ? 0 : ~uint32_t{0} << (32 - block.length);
  return (address & mask) == (block.base & mask);
}

bool in_v6(const Ipv6& address, const V6Block& block) {
  for (int bit = 0; bit < block.length; bit += 16) {
    const auto piece = static_cast<size_t>(bit / 16);
    const uint16_t value = static_cast<uint16_t>(address[2 * piece] << 8 | address[2 * piece + 1]);
    const int bits = std::min(16, block.length - bit);
    const uint16_t mask = static_cast<uint16_t>(0xffff << (16 - bits));
    if ((value & mask) != (block.base[piece] & mask)) return false;
  }
  return true;
}

bool private_v4(uint32_t address) {
  for (const V4Block& block : kV4Reachable) {
    if (in_v4(address, block)) return false;
  }
  for (const V4Block& block : kV4Refused) {
    if (in_v4(address, block)) return true;
  }
  return false;
}

uint32_t v4_at(const Ipv6& bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

std::optional<uint32_t> embedded_v4(const Ipv6& b) {
  auto zeros = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  if (zeros(0, 10) && b[10] == 0xff && b[11] == 0xff) return v4_at(b, 12);  // ::ffff:0:0/96
  if (zeros(0, 12)) return v4_at(b, 12);                                    // ::/96
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(4, 12))
    return v4_at(b, 12);                                 // 64:ff9b::/96
  if (b[0] == 0x20 && b[1] == 0x02) return v4_at(b, 2);  // 2002::/16
  return std::nullopt;
}

Ipv6 v6_bytes(const std::array<uint16_t, 8>& pieces) {
  Ipv6 bytes{};
  for (size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(pieces[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(pieces[i] & 0xff);
  }
  return bytes;
}

}  // namespace

bool is_private_or_local(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4>(&address)) return private_v4(*v4);
  const Ipv6& b = std::get<Ipv6>(address);
  for (const V6Block& block : kV6Reachable) {
    if (in_v6(b, block)) return false;
  }
  for (const V6Block& block : kV6Refused) {
    if (in_v6(b, block)) return true;
  }
  if (auto v4 = embedded_v4(b)) return private_v4(*v4);
  return false;
}

bool is_localhost(std::string_view host) {
  return host.size() == 9 && text::ascii_iequals(host, "localhost");
}

std::string address_text(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<Ipv4>(&address)) {
    const uint32_t network = htonl(*v4);
    inet_ntop(AF_INET, &network, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, std::get<Ipv6>(address).data(), text, sizeof text);
  }
  return text;
}

Resolver system_resolver() {
  return [](const std::string& name, uint16_t port) -> std::optional<std::vector<IpAddress>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
      return std::nullopt;
    std::vector<IpAddress> addresses;
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
      if (at->ai_family == AF_INET) {
        addresses.emplace_back(
            Ipv4{ntohl(reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr.s_addr)});
      } else if (at->ai_family == AF_INET6) {
        Ipv6 bytes;
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr,
                    16);
        addresses.emplace_back(bytes);
      }
    }
    ::freeaddrinfo(found);
    return addresses;
  };
}

Result<CheckedUrl> check_parsed_url(http::WhatwgUrl url, const Resolver& resolver) {
  if (url.scheme != "http" && url.scheme != "https")
    return fail("only http and https URLs are allowed");
  if (!url.username.empty() || !url.password.empty())
    return fail("embedded credentials are not allowed");
  if (url.host_kind == http::HostKind::None || url.host.empty()) return fail("URL has no host");
  // One trailing dot names the same host: "localhost." is local too.
  std::string_view host = url.host;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (is_localhost(host) || (host.size() > 9 && host.ends_with(".localhost")))
    return fail("local hosts are not allowed");
  CheckedUrl checked;
  checked.port = url.port ? *url.port : (url.scheme == "https" ? 443 : 80);
  if (url.host_kind == http::HostKind::Ipv4 || url.host_kind == http::HostKind::Ipv6) {
    const IpAddress literal =
        url.host_kind == http::HostKind::Ipv4 ? IpAddress{url.ipv4} : IpAddress{v6_bytes(url.ipv6)};
    if (is_private_or_local(literal)) return fail("private or local IPs are not allowed");
  } else if (auto addresses = resolver(url.host, checked.port)) {
    for (const IpAddress& address : *addresses) {
      if (is_private_or_local(address)) return fail(std::string(kResolvesPrivate));
    }
    checked.resolved = std::move(*addresses);
  }
  checked.url = std::move(url);
  return checked;
}

Result<CheckedUrl> check_fetch_url(std::string_view text, const Resolver& resolver) {
  auto parsed = http::parse_whatwg_url(text);
  if (!parsed) return fail("invalid URL: " + parsed.error());
  return check_parsed_url(std::move(*parsed), resolver);
}

}  // namespace qel::webfetch
