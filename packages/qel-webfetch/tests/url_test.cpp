// The URL parser against Node's URL on a generated corpus, and the URL
// checks with a scripted resolver in place of the system one.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "qel/json/json.hpp"
#include "url_check.hpp"

namespace qel::webfetch {
namespace {

std::vector<std::string> corpus() {
  const std::vector<std::string> schemes = {"http://",   "HTTPS://", "http:", "https:/",
                                            "http:\\\\", "ftp://",   "ws://", "foo://"};
  const std::vector<std::string> userinfo = {"", "user@", "u:p@", ":p@", "@", "a@b@", "u%40:p:q@"};
  const std::vector<std::string> hosts = {"example.com",
                                          "EXAMPLE.com",
                                          "127.0.0.1",
                                          "0x7f.1",
                                          "2130706433",
                                          "0177.0.0.1",
                                          "127.1",
                                          "1.2.3.4.",
                                          "1.2.3.4.5",
                                          "0x100000000",
                                          "256.1.1.1",
                                          "08.1.1.1",
                                          "[::1]",
                                          "[0:0:0:0:0:0:0:1]",
                                          "[1:0:0:2::3:0]",
                                          "[::ffff:127.0.0.1]",
                                          "[fe80::1%25]",
                                          "[1::2::3]",
                                          "[::1",
                                          "b\xc3\xbc"
                                          "cher.de",
                                          "xn--bcher-kva.de",
                                          "xn--a.com",
                                          "ex%41mple.com",
                                          "a b.com",
                                          "a%20b.com",
                                          "a<b",
                                          "a^b",
                                          "\xe2\x80\x8b.com",
                                          "\xef\xbc\xa1.com",
                                          "",
                                          "a..b",
                                          "a.b.",
                                          "1.2.3.09",
                                          "0x",
                                          "foo.0x1",
                                          "foo.09",
                                          "0.0.0.0",
                                          "[::]",
                                          "[2002:7f00:1::]",
                                          "%zz.com",
                                          "a_b.com",
                                          "-x.com",
                                          "\xe2\x98\x83.net",
                                          "100.64.0.1",
                                          "localhost",
                                          "LOCALHOST.",
                                          "a.localhost"};
  const std::vector<std::string> ports = {"",       ":80", ":443", ":8080", ":65535",
                                          ":65536", ":0",  ":",    ":x",    ":00080"};
  const std::vector<std::string> paths = {"",
                                          "/",
                                          "/a/b/../c",
                                          "/a/./b/.",
                                          "/%2e%2E/x",
                                          "/a b\"<>`{}^|",
                                          "/\xc3\xa9",
                                          "\\a\\b",
                                          "/a?b=c d'e#f g`h",
                                          "?q",
                                          "#f",
                                          "/.%2e/",
                                          "/a/..",
                                          "/a//b",
                                          "/%7e",
                                          "/a?%zz\xc3\xa9"};
  std::vector<std::string> out;
  for (const std::string& host : hosts) {
    for (const std::string& scheme : {schemes[0], schemes[1]}) {
      for (const std::string& port : ports) out.push_back(scheme + host + port + "/p");
    }
    out.push_back("http://" + host);
  }
  for (const std::string& scheme : schemes) {
    for (const std::string& info : userinfo) {
      for (const std::string& path : paths) out.push_back(scheme + info + "example.com" + path);
    }
  }
  for (const char* odd : {"",
                          "example.com",
                          "//example.com",
                          "http://",
                          "http:///",
                          "http://@",
                          "http://:80",
                          " \t http://a.com/\n x \x01",
                          "HtTp://A.com",
                          "mailto:x@y",
                          "data:text/plain,hi",
                          "javascript:alert(1)",
                          "file:///etc/passwd",
                          "foo:/a/../b",
                          "foo://h/a/../b",
                          "1http://x",
                          "h+t.p://x",
                          "http://a.com:80/",
                          "https://a.com:443",
                          "ftp://a.com:21/x"}) {
    out.push_back(odd);
  }
  return out;
}

TEST(UrlParser, AgreesWithNodesUrlOnAGeneratedCorpus) {
  const std::vector<std::string> inputs = corpus();
  const std::string in_path = ::testing::TempDir() + "url_corpus.json";
  const std::string out_path = ::testing::TempDir() + "url_oracle.json";
  std::ofstream(in_path) << json::write(json::Value(inputs));
  const std::string command =
      "node '" QEL_URL_ORACLE_JS "' < '" + in_path + "' > '" + out_path + "'";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "node is not available";
  std::stringstream text;
  text << std::ifstream(out_path).rdbuf();
  auto expected = json::parse(text.str());
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->size(), inputs.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto parsed = parse_url(inputs[i]);
    const json::Value& want = (*expected)[i];
    const std::string got = parsed ? parsed->href : "(fails: " + parsed.error() + ")";
    const std::string wanted = want.is_null() ? "(fails)" : want.get<std::string>();
    const bool same = want.is_null() ? !parsed.ok() : parsed.ok() && got == wanted;
    if (!same && ++mismatches <= 40)
      ADD_FAILURE() << json::write(json::Value(inputs[i])) << " gives " << got << ", Node "
                    << wanted;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(UrlParser, NamesEachParseError) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"example.com/x", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://u@:80/", "empty host"},
      {"http://a.com:65536/", "invalid port number"},
      {"http://a.com:8x/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x1.0x2.0x3.0x4.5/", "invalid IPv4 address"},
      {"http://[::1::]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://xn--a.com/", "invalid international domain name"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_url(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error(), c.error) << c.input;
  }
}

TEST(UrlParser, ResolvesReferencesAgainstABase) {
  auto base = parse_url("http://a.com/b/c/d?q#f");
  ASSERT_TRUE(base);
  struct Case {
    std::string reference;
    std::string href;
  };
  const Case cases[] = {
      {"e", "http://a.com/b/c/e"},         {"../e", "http://a.com/b/e"},
      {"/e?x", "http://a.com/e?x"},        {"?y", "http://a.com/b/c/d?y"},
      {"#g", "http://a.com/b/c/d?q#g"},    {"", "http://a.com/b/c/d?q"},
      {"//b.org/x", "http://b.org/x"},     {"\\\\b.org\\x", "http://b.org/x"},
      {"https://c.net", "https://c.net/"}, {"http:e", "http://a.com/b/c/e"},
      {"ftp://f/x", "ftp://f/x"},          {"//127.0.0.1:8080/", "http://127.0.0.1:8080/"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_url(c.reference, &*base);
    ASSERT_TRUE(parsed) << c.reference << ": " << parsed.error();
    EXPECT_EQ(parsed->href, c.href) << c.reference;
  }
}

// A resolver that answers from a table and records what it was asked.
struct ScriptedResolver {
  std::map<std::string, std::vector<IpAddress>> names;
  std::vector<std::string> asked;
  Resolver get() {
    return [this](const std::string& name, uint16_t port) -> std::optional<std::vector<IpAddress>> {
      asked.push_back(name + ":" + std::to_string(port));
      auto found = names.find(name);
      if (found == names.end()) return std::nullopt;
      return found->second;
    };
  }
};

Ipv6 v6(std::string_view text) {
  auto parsed = parse_url("http://[" + std::string(text) + "]/");
  Ipv6 bytes{};
  for (size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(parsed->ipv6[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(parsed->ipv6[i]);
  }
  return bytes;
}

TEST(FetchUrlCheck, RulesInOrder) {
  ScriptedResolver resolver;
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
  for (const Case& c : cases) {
    auto checked = check_fetch_url(c.url, resolver.get());
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error(), c.message) << c.url;
    }
  }
  // Literal addresses are never resolved; names are resolved with their port.
  EXPECT_EQ(resolver.asked,
            (std::vector<std::string>{"a.com:80", "private.test:80", "mixed.test:80",
                                      "v6private.test:80", "shared.test:80", "public.test:80",
                                      "unresolved.test:80", "public.test:8443"}));
  auto checked = check_fetch_url("https://public.test/", resolver.get());
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->port, 443);
  EXPECT_EQ(checked->resolved.size(), 2u);
}

}  // namespace
}  // namespace qel::webfetch
