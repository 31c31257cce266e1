#include "qel/http/url.hpp"

#include <gtest/gtest.h>

#include "qel/http/headers.hpp"

namespace qel::http {
namespace {

TEST(ParseUrl, NormalisesSchemeHostAndEmptyPath) {
  auto url = parse_url("HTTP://Example.COM:8080");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->text, "http://example.com:8080/");
}

TEST(ParseUrl, KeepsIpv6BracketsAndHasNoPortUnlessGiven) {
  auto url = parse_url("https://[::1]/v1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_FALSE(url->port);
}

TEST(ParseUrl, UrlsWithoutAuthorityHaveNoHost) {
  for (const char* text : {"mailto:someone", "file:///etc/hosts", "localhost:3128"}) {
    auto url = parse_url(text);
    ASSERT_TRUE(url) << text << ": " << url.error();
    EXPECT_EQ(url->host, "") << text;
  }
}

TEST(ParseUrl, RefusesWhatIsNoUrl) {
  EXPECT_FALSE(parse_url("http://a b/"));
  EXPECT_FALSE(parse_url("no scheme"));
  EXPECT_FALSE(parse_url("http://"));
}

TEST(ParseUrl, TellsWhetherUserinfoIsPresent) {
  const std::pair<const char*, bool> cases[] = {
      {"http://host/", false},        {"http://user@host/", true},
      {"http://:secret@host/", true}, {"http://user:secret@host/x", true},
      {"http://host/path@at", false},
  };
  for (const auto& [text, expected] : cases) {
    auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->has_userinfo, expected) << text;
  }
}

TEST(ResolveUrl, ReadsRelativeAndAbsoluteLocations) {
  EXPECT_EQ(*resolve_url("http://h/a/b?q", "c"), "http://h/a/c");
  EXPECT_EQ(*resolve_url("http://h/a/b", "/x"), "http://h/x");
  EXPECT_EQ(*resolve_url("http://h/a", "https://o/p"), "https://o/p");
}

TEST(MaskUrlPassword, HidesOnlyThePassword) {
  EXPECT_EQ(mask_url_password("http://user:secret@proxy:3128/"), "http://user:***@proxy:3128/");
  EXPECT_EQ(mask_url_password("socks5://u:p@w@h"), "socks5://u:***@h");
  EXPECT_EQ(mask_url_password("http://user@h/"), "http://user@h/");
  EXPECT_EQ(mask_url_password("http://h/path@x:y"), "http://h/path@x:y");
  EXPECT_EQ(mask_url_password("not a url:pw@x"), "not a url:pw@x");
}

TEST(CheckHeader, RefusesBadNamesAndLineBreaksWithoutShowingTheValue) {
  EXPECT_TRUE(check_header({"x-api-key", "abc"}));
  EXPECT_TRUE(check_header({"x-empty", ""}));
  struct Case {
    Header header;
    const char* error;
  };
  const Case cases[] = {
      {{"", "v"}, "invalid header name"},
      {{"bad name", "v"}, "invalid header name"},
      {{"bad:name", "v"}, "invalid header name"},
      {{"x-key", "secret\r\nX-Injected: 1"}, "invalid value for header x-key"},
      {{"x-key", "secret\n"}, "invalid value for header x-key"},
      {{"x-key", std::string("se\0cret", 7)}, "invalid value for header x-key"},
  };
  for (const Case& c : cases) {
    auto checked = check_header(c.header);
    ASSERT_FALSE(checked) << c.header.name;
    EXPECT_EQ(checked.error(), c.error);
  }
}

}  // namespace
}  // namespace qel::http
