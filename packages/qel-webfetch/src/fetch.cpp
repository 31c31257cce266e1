// Redirects are followed here, not by curl, so that every hop is checked
// before it is requested, and a direct connection goes only to the
// addresses its check vetted (pinned, with a guard on the socket's peer).
#include "fetch.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "html_text.hpp"
#include "qel/http/exchange.hpp"
#include "qel/http/proxy_env.hpp"
#include "qel/http/status_text.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/tool_result.hpp"
#include "qel/text/utf8.hpp"

namespace qel::webfetch {
namespace {

// Turns the tool's arguments into one JSON result string, with errors from every stage passed
// through failure(). run_webfetch checks the given URL and hands it to fetch_checked, which goes
// round once per hop. The hops share one event loop and one deadline, while proxy, client and
// request are built anew for each. A redirect replaces the current hop only after its target has
// passed the same check as the first URL; a final response leaves through report, which labels,
// converts and shortens it.
constexpr std::string_view kUserAgent = "qel-webfetch/0.1";
// The largest body accepted. The exchange is allowed one byte more, which is how a longer body is
// told from one of exactly this size.
constexpr size_t kBodyLimit = 1048576;
constexpr int kMaxRedirects = 5;
constexpr uint64_t kDefaultMaxChars = 20480;

// Yields a finished tool result like a success does, so callers return it as it is; the error flag
// in the details tells the two apart.
std::string failure(const std::string& message) {
  json::Value details = json::Value::object();
  details["error"] = true;
  details["message"] = message;
  return sdk::tool_result_json(
      "webfetch failed: " + message + ". Proceed with another reference or retry.", details);
}

uint64_t read_max_chars(const json::Value& arguments) {
  const auto value = json::unsigned_member(arguments, "maxChars");
  if (!value) return kDefaultMaxChars;
  // Out-of-range requests are adjusted, not refused: 10 becomes 256 and 90000 becomes 50000.
  return std::clamp<uint64_t>(*value, 256, 50000);
}

// IPv4 is converted to host byte order, in which the block tables are written (0x7f000000 for
// loopback); IPv6 stays as 16 bytes in network order. Any other family gives no address, which the
// peer guard treats as a refusal.
std::optional<IpAddress> peer_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return IpAddress{Ipv4{ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr)}};
  }
  if (address->sa_family == AF_INET6) {
    Ipv6 bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return IpAddress{bytes};
  }
  return std::nullopt;
}

// Other 3xx codes, such as 304, are reported like ordinary responses even if they carry a
// location.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A missing header and one with bytes outside tab and printable ASCII both give an empty type,
// which is_text_type then accepts as text.
std::string content_type_of(const http::ResponseHead& head) {
  const std::string* value = head.header("content-type");
  if (value == nullptr) return {};
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c != '\t' && (byte < 0x20 || byte > 0x7e)) return {};
  }
  return *value;
}

// Matches parts of the value, so "application/ld+json" and "image/svg+xml" count as text too.
bool is_text_type(const std::string& type) {
  return type.empty() || type.find("text/") != std::string::npos ||
         type.find("json") != std::string::npos || type.find("xml") != std::string::npos ||
         type.find("html") != std::string::npos;
}

// The first `limit` scalar values of valid UTF-8.
std::string first_scalars(const std::string& text, uint64_t limit, bool& truncated) {
  // The limit counts scalar values while the cut is in bytes: "aéb" with limit 2 is cut after 3 of
  // its 4 bytes, never inside a character.
  const size_t cut = text::scalar_prefix_length(text, limit);
  truncated = cut < text.size();
  return text.substr(0, cut);
}

// `refusal`: the layer refused the body for its content coding. A response
// that is no text needs no body and is reported as usual; a text one names
// its status beside the refusal, so that an error page stays one.
std::string report(const std::string& url, const http::ResponseHead& head, std::string body,
                   uint64_t max_chars, const http::TransferError* refusal) {
  const std::string type = content_type_of(head);
  json::Value out = json::Value::object();
  out["url"] = url;
  out["status"] = head.status;
  out["contentType"] = type;
  if (!is_text_type(type)) {
    out["skipped"] = "non-text response";
  } else if (refusal != nullptr) {
    // Gives for example "404 Not Found", or the bare number when no reason phrase is known.
    std::string status = std::to_string(head.status);
    if (const std::string_view reason = http::reason_phrase(head.status); !reason.empty())
      status += " " + std::string(reason);
    return failure(refusal->summary + " (status " + status + ")");
  } else {
    // The order matters: invalid bytes are replaced first because the cut needs valid UTF-8, and
    // markup is removed before the cut so that the limit is spent on words, not on tags.
    std::string text = text::utf8_lossy(body);
    body.clear();
    if (type.find("html") != std::string::npos) text = html_to_text(text);
    bool truncated = false;
    out["text"] = first_scalars(text, max_chars, truncated);
    out["truncated"] = truncated;
  }
  return sdk::tool_result_json(json::write(out));
}

}  // namespace

std::string fetch_checked(const CheckedUrl& first, uint64_t max_chars,
                          const FetchSettings& settings) {
  auto loop = http::Loop::create();
  if (!loop) return failure("builder error: " + loop.error());
  // Set once before the loop, so a chain of slow redirects cannot extend the total time.
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
  CheckedUrl hop = first;
  for (int redirects = 0;; ++redirects) {
    // Refers into `hop`, so it must not be used once `hop` is replaced; the redirect branch
    // continues right after doing that.
    const std::string& url = hop.url.href;
    const http::ProxyEnv env{
        http::EnvCase::UpperFirst, nullptr,
        "builder error: unsupported proxy scheme, use an http or https proxy."};
    // Asked again for every hop, because the answer depends on the URL and a redirect may change
    // scheme or host.
    auto proxy = http::proxy_from_env(env, url);
    if (!proxy) {
      return failure(proxy.error().starts_with("builder error")
                         ? proxy.error()
                         : "builder error: " + proxy.error());
    }
    http::ClientOptions options;
    options.proxy = *proxy;
    // With no redirects allowed in the client, a redirect response comes back to this loop, where
    // its target can be checked.
    options.max_redirects = 0;
    auto client = http::Client::create(options);
    if (!client) return failure("builder error: " + client.error());

    http::Request request;
    request.url = url;
    request.headers = {{"User-Agent", std::string(kUserAgent)}};
    request.max_redirects = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, `left` is zero or negative; the floor keeps the timeout a
    // positive number.
    request.timeout = std::max(left, std::chrono::milliseconds(1));
    // Through a proxy the peer is the proxy, which resolves the name itself.
    if (!*proxy) {
      // Empty when the host is an IP literal or the resolver gave nothing. No addresses are pinned
      // then, and the peer guard below still judges the connection.
      if (!hop.resolved.empty()) {
        // Builds curl's resolve form, host:port:address,address. IPv6 addresses go in brackets
        // because of their own colons.
        std::string entry = hop.url.host + ":" + std::to_string(hop.port) + ":";
        for (size_t i = 0; i < hop.resolved.size(); ++i) {
          if (i > 0) entry += ',';
          const bool v6 = std::holds_alternative<Ipv6>(hop.resolved[i]);
          entry += v6 ? "[" + address_text(hop.resolved[i]) + "]" : address_text(hop.resolved[i]);
        }
        request.resolve = {entry};
      }
      // Judges the address the socket really connects to, and refuses one whose family it cannot
      // read.
      request.peer_guard = [](const sockaddr* address, socklen_t) -> std::optional<std::string> {
        auto peer = peer_address(address);
        if (!peer || is_private_or_local(*peer)) return std::string(kResolvesPrivate);
        return std::nullopt;
      };
    }

    http::Exchange got = http::exchange(**loop, *client, std::move(request), kBodyLimit + 1);
    // Comes before the missing-head case, which would wrap the refusal in a general transfer
    // message.
    if (got.outcome.failed() && got.outcome.error.kind == http::TransferError::Kind::PeerRefused)
      return failure(got.outcome.error.summary);
    if (!got.head) {
      return failure("web fetch failed: " + http::client_error_text(got.outcome.error, false, url));
    }
    const http::ResponseHead& head = *got.head;
    const std::string* location = head.header("location");
    // A redirect status without a usable location, or with one that does not parse, falls through
    // and is reported as the final response. The redirect's own body and any transfer error after
    // its head are ignored.
    if (is_redirect(head.status) && location != nullptr && !location->empty()) {
      // The current URL is the base, so a relative location such as "/login" works.
      auto target = http::parse_whatwg_url(*location, &hop.url);
      if (target) {
        // `redirects` counts those already followed: five are allowed, and the sixth ends here.
        if (redirects == kMaxRedirects || (target->scheme != "http" && target->scheme != "https")) {
          return failure("web fetch failed: error following redirect for url (" + target->href +
                         ")");
        }
        auto checked = check_parsed_url(std::move(*target), settings.resolver);
        if (!checked) return failure(checked.error());
        hop = std::move(*checked);
        continue;
      }
    }
    // An undecodable body does not end the fetch here, since report can still describe a non-text
    // response without it.
    const bool coded =
        got.outcome.failed() && got.outcome.error.kind == http::TransferError::Kind::ContentCoding;
    if (got.outcome.failed() && !coded)
      return failure(http::client_error_text(got.outcome.error, true, url));
    if (got.body.size() > kBodyLimit) return failure("response exceeded 1 MiB");
    return report(url, head, std::move(got.body), max_chars, coded ? &got.outcome.error : nullptr);
  }
}

std::string run_webfetch(const json::Value& arguments, const FetchSettings& settings) {
  const std::string* url = json::string_member(arguments, "url");
  if (url == nullptr) return failure("url is required");
  auto checked = check_fetch_url(*url, settings.resolver);
  if (!checked) return failure(checked.error());
  return fetch_checked(*checked, read_max_chars(arguments), settings);
}

}  // namespace qel::webfetch
