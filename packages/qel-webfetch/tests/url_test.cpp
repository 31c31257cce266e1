// The URL checks with a scripted resolver in place of the system one.
#include <gtest/gtest.h>

#include <map>

#include "url_check.hpp"

namespace qel::webfetch {
namespace {

// A resolver that answers from a table and records what it was asked.
struct ScriptedResolver {
  // A name absent from the table does not resolve at all, which differs from a name that is
  // present with an empty list.
  std::map<std::string, std::vector<IpAddress>> names;
  // One "name:port" entry per lookup, in call order.
  std::vector<std::string> asked;
  // The returned function captures this object by pointer, so the object must outlive it.
  // Functions from several get() calls share one table and one log, which lets the test below
  // check the lookups of its whole table at once.
  Resolver get() {
    return [this](const std::string& name, uint16_t port) -> std::optional<std::vector<IpAddress>> {
      // Logged before the table is searched, so that lookups of unknown names are recorded as
      // well.
      asked.push_back(name + ":" + std::to_string(port));
      auto found = names.find(name);
      if (found == names.end()) return std::nullopt;
      return found->second;
    };
  }
};

// Turns IPv6 text into the 16 bytes of an address by way of the URL parser, which reads such an
// address only inside brackets. The text must be a valid address, because the parse result is used
// without a test.
Ipv6 v6(std::string_view text) {
  auto parsed = http::parse_whatwg_url("http://[" + std::string(text) + "]/");
  Ipv6 bytes{};
  for (size_t i = 0; i < 8; ++i) {
    // Each 16-bit group is stored high byte first: for fd00::5, group 0 gives bytes 0xfd and 0x00,
    // and group 7 gives 0x00 and 0x05.
    bytes[2 * i] = static_cast<uint8_t>(parsed->ipv6[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(parsed->ipv6[i]);
  }
  return bytes;
}

// One resolver serves the whole table, so both the messages and the lookups that led to them are
// checked. A row refused by an earlier rule must leave no trace in the resolver's log.
TEST(FetchUrlCheck, RulesInOrder) {
  ScriptedResolver resolver;
  // An Ipv4 holds the first octet in its highest byte: 0x0a010203 is 10.1.2.3.
  resolver.names["private.test"] = {Ipv4{0x0a010203}};
  resolver.names["mixed.test"] = {Ipv4{0x5db8d822}, Ipv4{0x0a010203}};
  resolver.names["public.test"] = {Ipv4{0x5db8d822}, IpAddress{v6("2606:2800::1")}};
  resolver.names["v6private.test"] = {IpAddress{v6("fd00::5")}};
  resolver.names["shared.test"] = {Ipv4{0x5db8d822}, Ipv4{0x64400001}};
  struct Case {
    std::string url;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"example.com", "invalid URL: relative URL without a base"},
      {"http://", "invalid URL: empty host"},
      {"http://a.com:65536", "invalid URL: invalid port number"},
      {"ftp://a.com/", "only http and https URLs are allowed"},
      {"file:///etc/passwd", "only http and https URLs are allowed"},
      {"data:text/plain,x", "only http and https URLs are allowed"},
      {"http://u:p@a.com/", "embedded credentials are not allowed"},
      {"http://u@a.com/", "embedded credentials are not allowed"},
      {"http://:p@a.com/", "embedded credentials are not allowed"},
      {"http://@a.com/", ""},
      {"http://localhost/", "local hosts are not allowed"},
      {"http://LOCALHOST:8080/", "local hosts are not allowed"},
      {"http://a.b.localhost/", "local hosts are not allowed"},
      {"http://localhost./", "local hosts are not allowed"},
      {"http://x.localhost./", "local hosts are not allowed"},
      {"http://127.0.0.1/", "private or local IPs are not allowed"},
      {"http://2130706433/", "private or local IPs are not allowed"},
      {"http://0x7f.1/", "private or local IPs are not allowed"},
      {"http://0.0.0.0/", "private or local IPs are not allowed"},
      {"http://[::1]/", "private or local IPs are not allowed"},
      {"http://[::]/", "private or local IPs are not allowed"},
      {"http://[fe80::1]/", "private or local IPs are not allowed"},
      {"http://[febf::1]/", "private or local IPs are not allowed"},
      {"http://[fd12::1]/", "private or local IPs are not allowed"},
      {"http://[ff02::1]/", "private or local IPs are not allowed"},
      {"http://[::ffff:127.0.0.1]/", "private or local IPs are not allowed"},
      {"http://[::ffff:169.254.169.254]/", "private or local IPs are not allowed"},
      {"http://[::10.0.0.1]/", "private or local IPs are not allowed"},
      {"http://[64:ff9b::192.168.0.1]/", "private or local IPs are not allowed"},
      {"http://[2002:7f00:1::]/", "private or local IPs are not allowed"},
      {"http://169.254.169.254/", "private or local IPs are not allowed"},
      {"http://172.31.255.255/", "private or local IPs are not allowed"},
      {"http://192.168.1.1/", "private or local IPs are not allowed"},
      {"http://224.0.0.1/", "private or local IPs are not allowed"},
      {"http://239.255.255.255/", "private or local IPs are not allowed"},
      {"http://172.15.255.255/", ""},
      {"http://172.32.0.1/", ""},
      {"http://11.0.0.1/", ""},
      {"http://192.169.0.1/", ""},
      {"http://[2606:2800::1]/", ""},
      {"http://[::ffff:8.8.8.8]/", ""},
      // Special-purpose blocks that are not globally reachable, at their
      // edges, and the reachable blocks beside and inside them.
      {"http://100.64.0.0/", "private or local IPs are not allowed"},
      {"http://100.127.255.255/", "private or local IPs are not allowed"},
      {"http://100.63.255.255/", ""},
      {"http://100.128.0.0/", ""},
      {"http://192.0.0.1/", "private or local IPs are not allowed"},
      {"http://192.0.0.8/", "private or local IPs are not allowed"},
      {"http://192.0.0.170/", "private or local IPs are not allowed"},
      {"http://192.0.0.9/", ""},
      {"http://192.0.0.10/", ""},
      {"http://192.0.2.1/", "private or local IPs are not allowed"},
      {"http://198.18.0.1/", "private or local IPs are not allowed"},
      {"http://198.19.255.255/", "private or local IPs are not allowed"},
      {"http://198.20.0.1/", ""},
      {"http://198.51.100.7/", "private or local IPs are not allowed"},
      {"http://203.0.113.7/", "private or local IPs are not allowed"},
      {"http://240.0.0.1/", "private or local IPs are not allowed"},
      {"http://255.255.255.255/", "private or local IPs are not allowed"},
      {"http://[fec0::1]/", "private or local IPs are not allowed"},
      {"http://[64:ff9b:1::a00:1]/", "private or local IPs are not allowed"},
      {"http://[64:ff9b:1::808:808]/", "private or local IPs are not allowed"},
      {"http://[64:ff9b::808:808]/", ""},
      {"http://[64:ff9b::100.64.0.1]/", "private or local IPs are not allowed"},
      {"http://[::ffff:100.64.0.1]/", "private or local IPs are not allowed"},
      {"http://[2002:c000:201::]/", "private or local IPs are not allowed"},
      {"http://[2001::1]/", "private or local IPs are not allowed"},
      {"http://[2001:0:4136:e378:8000:63bf:3fff:fdd2]/", "private or local IPs are not allowed"},
      {"http://[2001:2::1]/", "private or local IPs are not allowed"},
      {"http://[2001:10::1]/", "private or local IPs are not allowed"},
      {"http://[2001:1::1]/", ""},
      {"http://[2001:1::4]/", "private or local IPs are not allowed"},
      {"http://[2001:3::1]/", ""},
      {"http://[2001:4:112::1]/", ""},
      {"http://[2001:20::1]/", ""},
      {"http://[2001:200::1]/", ""},
      {"http://[2001:db8::1]/", "private or local IPs are not allowed"},
      {"http://[3fff::1]/", "private or local IPs are not allowed"},
      {"http://[100::1]/", "private or local IPs are not allowed"},
      {"http://[100:0:0:1::1]/", "private or local IPs are not allowed"},
      {"http://[100:0:0:2::1]/", ""},
      {"http://[5f00::1]/", "private or local IPs are not allowed"},
      {"http://private.test/", "hostname resolves to a private or local IP"},
      {"http://mixed.test/", "hostname resolves to a private or local IP"},
      {"http://v6private.test/", "hostname resolves to a private or local IP"},
      {"http://shared.test/", "hostname resolves to a private or local IP"},
      {"http://public.test/", ""},
      {"http://unresolved.test/", ""},
      {"HTTPS://Public.Test:8443/x", ""},
  };
  // The order of the rows fixes the expected lookup log. Its first entry, a.com:80, comes from the
  // row with an empty user part; the rows with real credentials or a bad scheme are refused before
  // any lookup.
  for (const Case& c : cases) {
    auto checked = check_fetch_url(c.url, resolver.get());
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error();
    } else {
      // This has to stop the test, since the next line reads an error that an accepted URL does
      // not have.
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error(), c.message) << c.url;
    }
  }
  // Literal addresses are never resolved; names are resolved with their port.
  EXPECT_EQ(resolver.asked,
            (std::vector<std::string>{"a.com:80", "private.test:80", "mixed.test:80",
                                      "v6private.test:80", "shared.test:80", "public.test:80",
                                      "unresolved.test:80", "public.test:8443"}));
  // Made after the log was compared, so this lookup is not in the expected list. It shows that
  // https without a port gives 443 and that both addresses of the name are kept for the fetch.
  auto checked = check_fetch_url("https://public.test/", resolver.get());
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->port, 443);
  EXPECT_EQ(checked->resolved.size(), 2u);
}

}  // namespace
}  // namespace qel::webfetch
