#include "url_check.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace qel::webfetch {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool private_v4(uint32_t address) {
  const uint32_t a = address >> 24;
  const uint32_t b = (address >> 16) & 0xff;
  return a == 0 || a == 10 || a == 127 || (a >= 224 && a <= 239) || (a == 169 && b == 254) ||
         (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31);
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
  bool first15_zero = true;
  for (size_t i = 0; i < 15; ++i) first15_zero = first15_zero && b[i] == 0;
  if (first15_zero && (b[15] == 0 || b[15] == 1)) return true;
  if (b[0] == 0xfc || b[0] == 0xfd || b[0] == 0xff) return true;
  if (((uint16_t{b[0]} << 8 | b[1]) & 0xffc0) == 0xfe80) return true;
  if (auto v4 = embedded_v4(b)) return private_v4(*v4);
  return false;
}

bool is_localhost(std::string_view host) {
  return host.size() == 9 && ascii_iequals(host, "localhost");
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

Result<CheckedUrl> check_parsed_url(ParsedUrl url, const Resolver& resolver) {
  if (url.scheme != "http" && url.scheme != "https")
    return fail("only http and https URLs are allowed");
  if (!url.username.empty() || !url.password.empty())
    return fail("embedded credentials are not allowed");
  if (url.host_kind == HostKind::None || url.host.empty()) return fail("URL has no host");
  // One trailing dot names the same host: "localhost." is local too.
  std::string_view host = url.host;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (is_localhost(host) || (host.size() > 9 && host.ends_with(".localhost")))
    return fail("local hosts are not allowed");
  CheckedUrl checked;
  checked.port = url.port ? *url.port : (url.scheme == "https" ? 443 : 80);
  if (url.host_kind == HostKind::Ipv4 || url.host_kind == HostKind::Ipv6) {
    const IpAddress literal =
        url.host_kind == HostKind::Ipv4 ? IpAddress{url.ipv4} : IpAddress{v6_bytes(url.ipv6)};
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
  auto parsed = parse_url(text);
  if (!parsed) return fail("invalid URL: " + parsed.error());
  return check_parsed_url(std::move(*parsed), resolver);
}

}  // namespace qel::webfetch
