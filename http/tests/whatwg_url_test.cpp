// The WHATWG URL parser against Node's URL on a generated corpus, its
// error texts, and references read against a base.
#include "qel/http/whatwg_url.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "qel/json/json.hpp"

namespace qel::http {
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
  const std::string in_path =
      ::testing::TempDir() + "url_corpus-" + std::to_string(::getpid()) + ".json";
  const std::string out_path =
      ::testing::TempDir() + "url_oracle-" + std::to_string(::getpid()) + ".json";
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
    auto parsed = parse_whatwg_url(inputs[i]);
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
    auto parsed = parse_whatwg_url(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error(), c.error) << c.input;
  }
}

TEST(UrlParser, ResolvesReferencesAgainstABase) {
  auto base = parse_whatwg_url("http://a.com/b/c/d?q#f");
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
    auto parsed = parse_whatwg_url(c.reference, &*base);
    ASSERT_TRUE(parsed) << c.reference << ": " << parsed.error();
    EXPECT_EQ(parsed->href, c.href) << c.reference;
  }
}

}  // namespace
}  // namespace qel::http
