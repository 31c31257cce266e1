// The webfetch tool through its real entry. Fetches go through a local
// forward proxy (the scripted server) to fetch-test.invalid, a name that
// never resolves and so passes the URL check; the proxy's log shows every
// request that was made.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fetch.hpp"
#include "qel/harness/plugin_fixture.hpp"
#include "qel/http/testing/servers.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"

namespace qel::webfetch {
namespace {

using http::testing::ScriptedServer;
using json::Value;

// Plain http, so that the http_proxy setting applies. The proxy logs whole URLs, so this prefix
// also appears in the expected targets.
constexpr const char* kSite = "http://fetch-test.invalid";

// Clears both spellings of each variable. A no_proxy value left over from the caller's environment
// could send a test's request past the scripted server.
void clear_proxy_env() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

// The flag tells which of the other two fields is filled. The message stays empty on success, so
// comparing it with an empty string also checks that the call did not fail.
struct Fetched {
  bool failed = false;
  std::string message;  // failed
  Value report;         // otherwise
};

// Reads a completed call's text: the tool answers its failures as results too.
Fetched read_result(const std::string& text) {
  const harness::testing::ToolReply reply = harness::testing::tool_reply(1, text);
  const std::string& content = reply.content;
  Fetched out;
  // Details are present only on a failure, and so they, not the wording of the content, decide how
  // the reply is read.
  if (!reply.details.is_null()) {
    out.failed = true;
    out.message = json::string_member_or(reply.details, "message", "");
    EXPECT_EQ(json::bool_member(reply.details, "error"), std::optional<bool>(true));
    // The content must wrap the very message held in the details, so the tests can compare the
    // short message alone.
    EXPECT_EQ(content,
              "webfetch failed: " + out.message + ". Proceed with another reference or retry.");
    // A failure's content is a sentence, not JSON, so it must not reach the parser below.
    return out;
  }
  auto report = json::parse(content);
  EXPECT_TRUE(report) << content;
  // If the content is not JSON the report stays null; the expectation above has already marked the
  // test as failed.
  if (report) out.report = *report;
  return out;
}

// One scripted server is shared by the suite and reset before each test, while the plugin is
// loaded anew for each. Tests therefore script their paths first, then fetch, then read the
// proxy's log, which holds only their own requests.
class WebFetch : public harness::testing::PluginTest {
 protected:
  // The suite owns the server through a raw static pointer, freed in TearDownTestSuite. If the
  // start fails the pointer is null, which SetUp turns into a failed test.
  static void SetUpTestSuite() { proxy_ = ScriptedServer::start().release(); }
  static void TearDownTestSuite() { delete proxy_; }

  void SetUp() override {
    ASSERT_NE(proxy_, nullptr);
    proxy_->reset();
    // The old settings go first and the proxy is set afterwards, so that this one variable alone
    // steers the plugin's requests.
    clear_proxy_env();
    ::setenv("http_proxy", proxy_->url("").c_str(), 1);
    ASSERT_EQ(load_plugin(QEL_WEBFETCH_PATH), 0u);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the proxy setting would otherwise outlast
    // the test.
    clear_proxy_env();
    PluginTest::TearDown();
  }

  // Runs one call through the plugin host. Status 1 means completed and holds for refused URLs and
  // failed fetches too, so failures have to be read from the returned value. The call must also
  // finish on its first poll.
  Fetched fetch(const Value& arguments) {
    auto outcome = host_->call_tool("webfetch", arguments);
    EXPECT_TRUE(outcome.ok());
    // The outcome has no value to read here; the empty result lets the caller go on after the
    // recorded failure.
    if (!outcome.ok()) return {};
    EXPECT_EQ(outcome->status, 1u) << outcome->text;
    EXPECT_EQ(outcome->polls.size(), 1u);
    return read_result(outcome->text);
  }

  // The request targets in the order the proxy logged them. An empty list proves that nothing was
  // sent by way of the proxy.
  std::vector<std::string> proxied_targets() const {
    std::vector<std::string> out;
    for (const Value& request : proxy_->requests()) out.push_back(request["target"]);
    return out;
  }

  static ScriptedServer* proxy_;
};

ScriptedServer* WebFetch::proxy_ = nullptr;

// A script is an array of responses, here with a single one. An empty type leaves the Content-Type
// header out altogether, which is not the same as sending it with an empty value.
Value page(const std::string& type, const std::string& body, int status = 200) {
  Value headers = Value::array();
  if (!type.empty()) headers.push_back(Value::array({"Content-Type", type}));
  return Value::array({Value{{"status", status}, {"headers", headers}, {"body", body}}});
}

Value redirect_to(const std::string& location, int status = 302) {
  return Value::array({Value{{"status", status},
                             {"headers", Value::array({Value::array({"Location", location})})}}});
}

TEST_F(WebFetch, RegistersTheToolWithItsTexts) {
  const auto registrations = host_->registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].name, "webfetch");
  // The texts themselves are pinned by tests/golden/list.txt.
  EXPECT_FALSE(registrations[0].description.empty());
  // An empty list means that the helper found nothing to object to in the registered schema.
  EXPECT_EQ(harness::testing::schema_faults(registrations[0].parameters),
            std::vector<std::string>{});
}

TEST_F(WebFetch, ReportsByContentType) {
  struct Case {
    std::string type;  // empty: no header
    std::string body;
    std::string content_type;  // reported
    std::string text;          // empty with `skipped`
    bool skipped = false;
    int status = 200;
  };
  // The type is matched with its case: Text/HTML is reported as sent but its body is skipped. A
  // type with non-ASCII bytes is reported as empty, and its body is returned raw, as with no
  // header at all. A parameter such as charset does not hinder the match. An error status changes
  // nothing in the handling, and the invalid byte 0xff becomes U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {"text/html; charset=utf-8", "<p>a</p><p>b</p>", "text/html; charset=utf-8", "a b"},
      {"application/xhtml+xml", "<p>x</p>", "application/xhtml+xml", "x"},
      {"application/json; charset=latin1", "{\"a\": 1}", "application/json; charset=latin1",
       "{\"a\": 1}"},
      {"text/plain", "<p>kept</p>", "text/plain", "<p>kept</p>"},
      {"image/svg+xml", "<svg/>", "image/svg+xml", "<svg/>"},
      {"", "<p>raw</p>", "", "<p>raw</p>"},
      {"text/pl\xc3\xa9in", "<p>raw</p>", "", "<p>raw</p>"},
      {"Text/HTML", "<p>x</p>", "Text/HTML", "", true},
      {"image/png", "\x89PNG", "image/png", "", true},
      {"text/html", "<h1>Not found</h1>", "text/html", "Not found", false, 404},
      {"text/plain", "bad \xff byte", "text/plain", "bad \xef\xbf\xbd byte"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a path of its own, /type1, /type2 and so on, so no case can be answered by
    // another's script.
    const std::string path = "/type" + std::to_string(++n);
    proxy_->script(path, page(c.type, c.body, c.status));
    const Fetched got = fetch(Value{{"url", std::string(kSite) + path}});
    ASSERT_FALSE(got.failed) << c.type << ": " << got.message;
    // The full report is built and compared as JSON text, so an extra key fails as well: a skipped
    // response must carry neither text nor truncated.
    Value want = Value::object();
    want["url"] = std::string(kSite) + path;
    want["status"] = c.status;
    want["contentType"] = c.content_type;
    if (c.skipped) {
      want["skipped"] = "non-text response";
    } else {
      want["text"] = c.text;
      want["truncated"] = false;
    }
    EXPECT_EQ(json::write(got.report), json::write(want)) << c.type;
  }
  const Value requests = proxy_->requests();
  // Without this the loop below would pass on an empty log.
  ASSERT_FALSE(requests.empty());
  for (const Value& request : requests) {
    std::vector<std::string> names;
    for (const Value& header : request["headers"]) names.push_back(header[0]);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Accept-Encoding"), 0);
    for (const Value& header : request["headers"]) {
      // The value is compared where the header is present; its absence would not fail here.
      if (header[0] == "User-Agent") {
        EXPECT_EQ(header[1], "qel-webfetch/0.1");
      }
    }
  }
}

// No coding is asked for and none is decoded: a server that compresses
// unasked gets a failure that names the coding and the status, not its
// compressed bytes as text. A response that is no text needs no body and is
// still reported as skipped.
TEST_F(WebFetch, ABodyInAContentCodingFailsAfterTheTypeAndStatus) {
  // <h1>Not found</h1> in gzip.
  const std::string gzip_hex =
      "1f8b0800000000000203b3c930b4f3cb2f5148cb2fcd4bb1d107f200430a20cf12000000";
  struct Case {
    // Separate headers and a comma-separated list within one header are both tried, since HTTP
    // allows either form.
    std::vector<std::string> codings;  // one Content-Encoding header each
    std::string type;
    int status;
    std::string body_hex;
    std::string message;  // empty: reported
  };
  const std::string refused = ", which was not asked for and is not decoded";
  // In "identity, BR" the identity coding is passed over and BR is named in the case it was sent.
  // Status 599 has no standard reason phrase, so the number stands alone. Identity is accepted in
  // either case, and an empty body is reported even under gzip, as there is nothing to decode.
  const Case cases[] = {
      {{"gzip"},
       "text/html",
       200,
       gzip_hex,
       "response body uses content coding gzip" + refused + " (status 200 OK)"},
      {{"gzip"},
       "text/html",
       404,
       gzip_hex,
       "response body uses content coding gzip" + refused + " (status 404 Not Found)"},
      {{"identity, BR"},
       "text/plain",
       599,
       "78",
       "response body uses content coding BR" + refused + " (status 599)"},
      {{"gzip"}, "image/png", 200, gzip_hex, ""},
      {{"identity", "deflate"}, "image/png", 404, "78", ""},
      {{"Identity"}, "text/plain", 200, "706c61696e", ""},
      {{"gzip"}, "text/plain", 200, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "/coded" + std::to_string(++n);
    Value headers = Value::array({Value::array({"Content-Type", c.type})});
    for (const std::string& coding : c.codings)
      headers.push_back(Value::array({"Content-Encoding", coding}));
    Value pieces = Value::array();
    // With no pieces the response has headers but an empty body, which the last case needs.
    if (!c.body_hex.empty()) pieces.push_back({{"hex", c.body_hex}});
    proxy_->script(
        path,
        Value::array({Value{{"status", c.status}, {"headers", headers}, {"pieces", pieces}}}));
    const Fetched got = fetch(Value{{"url", std::string(kSite) + path}});
    EXPECT_EQ(got.failed, !c.message.empty()) << path << ": " << got.message;
    if (got.failed) {
      EXPECT_EQ(got.message, c.message) << path;
      // A failed call has no report, so the checks below would have nothing to read.
      continue;
    }
    EXPECT_EQ(got.report["status"], c.status) << path;
    if (c.type == "image/png") {
      EXPECT_EQ(got.report["skipped"], "non-text response") << path;
    } else {
      EXPECT_EQ(got.report["text"], c.body_hex.empty() ? "" : "plain") << path;
    }
  }
}

// Two separate limits: the cap counts the body's bytes and fails the call, while maxChars counts
// Unicode scalar values and only shortens the text.
TEST_F(WebFetch, TheBodyCapAndMaxChars) {
  // 1048576 bytes is exactly 1 MiB and still passes; the next script has one byte more and must
  // fail.
  proxy_->script(
      "/exact",
      Value::array({Value{{"headers", Value::array({Value::array({"Content-Type", "text/plain"})})},
                          {"repeat", {{"data", "x"}, {"count", 1048576}}}}}));
  proxy_->script(
      "/over",
      Value::array({Value{{"headers", Value::array({Value::array({"Content-Type", "text/plain"})})},
                          {"repeat", {{"data", "x"}, {"count", 1048577}}}}}));
  // 16 bytes repeated 200000 times make 3200000 bytes. Chunked framing announces no length, so the
  // excess shows only while reading, and the cap holds although an image's body would not be
  // reported.
  proxy_->script(
      "/image",
      Value::array({Value{{"headers", Value::array({Value::array({"Content-Type", "image/png"})})},
                          {"framing", "chunked"},
                          {"repeat", {{"data", "0123456789abcdef"}, {"count", 200000}}}}}));
  Fetched got = fetch(Value{{"url", std::string(kSite) + "/exact"}});
  ASSERT_FALSE(got.failed) << got.message;
  // Each x is one byte and one scalar value, so the byte size equals the default limit of 20480.
  EXPECT_EQ(got.report["text"].get<std::string>().size(), 20480u);
  EXPECT_EQ(got.report["truncated"], true);
  EXPECT_EQ(fetch(Value{{"url", std::string(kSite) + "/over"}}).message, "response exceeded 1 MiB");
  EXPECT_EQ(fetch(Value{{"url", std::string(kSite) + "/image"}}).message,
            "response exceeded 1 MiB");

  // Each character takes two bytes, so the page is 300 scalar values in 600 bytes. A limit counted
  // in bytes would give a different size below.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  proxy_->script("/accents", page("text/plain", accents));
  struct Case {
    std::string max_chars;  // JSON text; empty: absent
    size_t scalars;
    bool truncated;
  };
  // 0 is raised to 256, which cuts the 300 characters, while exactly 300 cuts nothing and leaves
  // truncated false. A negative number, a fraction form such as 1000.0 and a string are not
  // unsigned integers; they act like a missing value, whose default of 20480 exceeds the page.
  const Case cases[] = {{"256", 256, true},     {"0", 256, true},         {"257", 257, true},
                        {"300", 300, false},    {"100000", 300, false},   {"-1", 300, false},
                        {"1000.0", 300, false}, {"\"1000\"", 300, false}, {"", 300, false}};
  for (const Case& c : cases) {
    Value arguments{{"url", std::string(kSite) + "/accents"}};
    // Parsing keeps the JSON type, so 1000.0 arrives as a floating-point number and the quoted
    // 1000 as a string.
    if (!c.max_chars.empty()) arguments["maxChars"] = *json::parse(c.max_chars);
    got = fetch(arguments);
    ASSERT_FALSE(got.failed) << got.message;
    EXPECT_EQ(got.report["text"].get<std::string>().size(), 2 * c.scalars) << c.max_chars;
    EXPECT_EQ(got.report["truncated"], c.truncated) << c.max_chars;
  }
}

TEST_F(WebFetch, RedirectsAreFollowedAndEachHopIsChecked) {
  // Five redirects: r0 to r4, the last one absolute.
  for (int i = 0; i < 4; ++i)
    proxy_->script("/r" + std::to_string(i),
                   redirect_to("/r" + std::to_string(i + 1), 301 + (i % 2)));
  // The loop used 301 and 302 in turn; 307 here makes the fifth redirect, r4 to /end, which is the
  // last one allowed.
  proxy_->script("/r4", redirect_to(std::string(kSite) + "/end", 307));
  proxy_->script("/r5", redirect_to("/end", 308));
  proxy_->script("/end", page("text/plain", "arrived"));

  Fetched got = fetch(Value{{"url", std::string(kSite) + "/r0"}});
  ASSERT_FALSE(got.failed) << got.message;
  EXPECT_EQ(got.report["url"], std::string(kSite) + "/end");
  EXPECT_EQ(got.report["text"], "arrived");

  // Sending r4 to r5 adds a sixth redirect, r5 to /end. The message names /end, the target that
  // was no longer followed.
  proxy_->script("/r4", redirect_to("/r5"));
  got = fetch(Value{{"url", std::string(kSite) + "/r0"}});
  EXPECT_EQ(got.message,
            "web fetch failed: error following redirect for url (" + std::string(kSite) + "/end)");

  struct Case {
    std::string location;
    std::string message;
  };
  // The scripted server's own address: a redirect followed directly, past the proxy, would reach a
  // real listener and fetch the secret page.
  const std::string local = "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/secret";
  // The ftp target carries the redirect error with its URL, unlike the rows above it, which carry
  // the URL check's own messages.
  const Case cases[] = {
      {local, "private or local IPs are not allowed"},
      {"http://169.254.169.254/latest/meta-data", "private or local IPs are not allowed"},
      {"http://[::ffff:7f00:1]/", "private or local IPs are not allowed"},
      {"http://localhost./", "local hosts are not allowed"},
      {"http://u:p@fetch-test.invalid/", "embedded credentials are not allowed"},
      {"ftp://fetch-test.invalid/file",
       "web fetch failed: error following redirect for url (ftp://fetch-test.invalid/file)"},
      // A Location that does not parse is no redirect: the response is the result.
      {"http://bad host/", ""},
  };
  for (const Case& c : cases) {
    // Empties the log, so that the target list at the end of the loop covers this case alone.
    proxy_->reset();
    proxy_->script("/hop", redirect_to(c.location));
    proxy_->script("/secret", page("text/plain", "secret"));
    got = fetch(Value{{"url", std::string(kSite) + "/hop"}});
    EXPECT_EQ(got.message, c.message) << c.location;
    if (c.message.empty()) {
      EXPECT_EQ(got.report["status"], 302);
    }
    // Only the first request may appear: a refused target must be stopped before it is asked for,
    // not after its answer has arrived.
    EXPECT_EQ(proxied_targets(), std::vector<std::string>{std::string(kSite) + "/hop"})
        << c.location;
  }
}

TEST_F(WebFetch, BadArgumentsAndRefusedUrlsMakeNoRequest) {
  struct Case {
    Value arguments;
    std::string message;
  };
  // A url of the wrong type or null is treated just like a missing one.
  const Case cases[] = {
      {Value::object(), "url is required"},
      {Value{{"url", 5}}, "url is required"},
      {Value{{"url", nullptr}}, "url is required"},
      {Value{{"url", "fetch-test.invalid/x"}}, "invalid URL: relative URL without a base"},
      {Value{{"url", "http://localhost/"}}, "local hosts are not allowed"},
      {Value{{"url", "http://localhost./"}}, "local hosts are not allowed"},
      {Value{{"url", "http://0x7f.1/"}}, "private or local IPs are not allowed"},
      {Value{{"url", "file:///etc/passwd"}}, "only http and https URLs are allowed"},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch(c.arguments).message, c.message) << c.arguments;
  // The fetch helper takes a JSON value, so text that is not JSON has to go through start and poll
  // directly. It ends as a completed call with the message for a missing url, not as an error of
  // the host.
  auto token = host_->start("webfetch", "not json");
  ASSERT_TRUE(token.ok());
  auto polled = host_->poll("webfetch", *token);
  EXPECT_EQ(polled->status, 1u);
  EXPECT_EQ(read_result(polled->text).message, "url is required");
  ASSERT_TRUE(host_->release("webfetch", *token).ok());
  // Covers all calls above, since nothing has reset the log in between.
  EXPECT_TRUE(proxy_->requests().empty());
}

// Addresses of the special-purpose registries that are not globally
// reachable: through the proxy they would be fetched like any public one.
TEST_F(WebFetch, AddressesThatAreNotGloballyReachableAreRefusedBeforeAnyRequest) {
  for (const char* url :
       {"http://100.64.0.1/latest", "http://100.100.100.200/latest/meta-data", "http://198.18.0.1/",
        "http://240.0.0.1/", "http://192.0.0.1/", "http://255.255.255.255/", "http://192.0.2.1/",
        "http://[fec0::1]/", "http://[64:ff9b:1::a00:1]/", "http://[2001:0:4136:e378::1]/",
        "http://[2001:db8::1]/", "http://[::ffff:100.64.0.1]/"}) {
    EXPECT_EQ(fetch(Value{{"url", url}}).message, "private or local IPs are not allowed") << url;
  }
  EXPECT_EQ(proxied_targets(), std::vector<std::string>{});
}

TEST_F(WebFetch, TheSerialisedUrlIsRequested) {
  proxy_->script("/b/p%20q", page("text/plain", "ok"));
  // The leading space is dropped, scheme and host are lower-cased, the default port 80 disappears,
  // a/../b becomes b and the inner space becomes %20. The fragment stays in the reported URL but
  // is not sent to the server.
  const Fetched got = fetch(Value{{"url", " HTTP://Fetch-Test.INVALID:80/a/../b/p q#frag"}});
  ASSERT_FALSE(got.failed) << got.message;
  EXPECT_EQ(got.report["url"], std::string(kSite) + "/b/p%20q#frag");
  EXPECT_EQ(proxied_targets(), std::vector<std::string>{std::string(kSite) + "/b/p%20q"});
}

// Follows one handle through its life. The first poll completes with status 1 and a further one
// gives status 2; cancelling is still accepted after completion and changes the text of later
// polls. After the release the token is invalid, and token 0 is reported separately as null.
TEST_F(WebFetch, PollsAfterTheFirstAndAfterCancel) {
  proxy_->script("/once", page("text/plain", "x"));
  auto token = host_->start("webfetch", R"({"url":"http://fetch-test.invalid/once"})");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(host_->poll("webfetch", *token)->status, 1u);
  auto again = host_->poll("webfetch", *token);
  EXPECT_EQ(again->status, 2u);
  EXPECT_EQ(again->text, "webfetch polled after completion");
  ASSERT_TRUE(host_->cancel("webfetch", *token).ok());
  EXPECT_EQ(host_->poll("webfetch", *token)->text, "webfetch cancelled");
  ASSERT_TRUE(host_->release("webfetch", *token).ok());
  EXPECT_EQ(host_->poll("webfetch", *token)->text, "invalid or destroyed tool handle");
  EXPECT_EQ(host_->poll("webfetch", 0)->text, "null webfetch handle");
}

// The library under the tool, with a short time-out and a scripted resolver.
TEST_F(WebFetch, AStalledBodyEndsWithTheTimeOut) {
  // One chunk arrives and then nothing for 5000 ms, so the time-out strikes in the middle of the
  // body, not while connecting or waiting for headers.
  proxy_->script("/stall", Value::array({Value{{"framing", "chunked"},
                                               {"pieces", Value::array({Value{{"data", "part"}}})},
                                               {"then", "stall"},
                                               {"stall_ms", 5000}}}));
  FetchSettings settings;
  settings.timeout = std::chrono::milliseconds(500);
  // No address, as for a name only the proxy resolves: a lookup by the
  // system could wait seconds for a lost packet, outside the time-out.
  settings.resolver = [](const std::string&, uint16_t) {
    return std::optional<std::vector<IpAddress>>();
  };
  const auto started = std::chrono::steady_clock::now();
  const Fetched got =
      read_result(run_webfetch(Value{{"url", std::string(kSite) + "/stall"}}, settings));
  // Three seconds is well above the 500 ms time-out, leaving room for a slow machine, yet below
  // the 5-second stall, so passing proves that the time-out ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // Only the start is compared; the detail after the colon is left open.
  EXPECT_TRUE(got.message.starts_with("request or response body error for url (" +
                                      std::string(kSite) + "/stall): "))
      << got.message;
}

// A name whose vetted address was public but whose connection would reach
// a local listener (a rebinding): the guard refuses the peer, nothing is
// sent.
TEST_F(WebFetch, APinnedConnectionToALocalPeerIsRefused) {
  // Without a proxy the tool connects to the checked address itself, which is the connection under
  // test here.
  clear_proxy_env();
  proxy_->script("/pinned", page("text/plain", "should not be served"));
  const std::string url = "http://rebind.test:" + std::to_string(proxy_->port()) + "/pinned";
  FetchSettings settings;
  settings.resolver = [](const std::string&, uint16_t) {
    return std::optional<std::vector<IpAddress>>(std::vector<IpAddress>{Ipv4{0x5db8d822}});
  };
  auto checked = check_fetch_url(url, settings.resolver);
  ASSERT_TRUE(checked) << checked.error();
  checked->resolved = {Ipv4{0x7f000001}};
  // Starts from the already checked URL, so the refusal has to come from the fetch and not from
  // the earlier check; 20480 is the default character limit.
  const Fetched got = read_result(fetch_checked(*checked, 20480, settings));
  EXPECT_EQ(got.message, "hostname resolves to a private or local IP");
  EXPECT_TRUE(proxy_->requests().empty());
}

}  // namespace
}  // namespace qel::webfetch
