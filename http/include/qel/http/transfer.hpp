#pragma once
// One HTTP exchange as a loop runs it: the request, the response head, the
// body delivered piece by piece, and how the exchange ended.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/http/headers.hpp"

namespace qel::http {

// Judges the address a connection is about to be opened to (the server's,
// or the proxy's when there is one): a refusal text, or none to connect.
using PeerGuard =
    std::function<std::optional<std::string>(const sockaddr* address, socklen_t length)>;

struct Request {
  std::string method = "GET";
  std::string url;  // http or https
  // Sent in this order (see `check_header`). The layer adds no content type;
  // curl's own "Accept: */*" stays unless one is given.
  Headers headers;
  std::optional<std::string> body;
  // The whole exchange: connecting, the head and the whole body. 0: no limit.
  std::chrono::milliseconds timeout{0};
  // Connecting alone; 0: curl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Overrides the client's count of redirects to follow.
  std::optional<int> max_redirects;
  // Addresses to use instead of resolving, as "host:port:address[,address]"
  // entries (an IPv6 address in brackets); other names resolve as usual.
  std::vector<std::string> resolve;
  // Runs on the loop's thread before each socket is opened. A refused
  // address is skipped; when no address is left the transfer fails as
  // PeerRefused with the refusal text as its summary, and nothing was sent.
  PeerGuard peer_guard;
};

struct ResponseHead {
  int status = 0;
  std::string reason;  // the reason phrase of an HTTP/1 status line, may be empty
  Headers headers;     // in arrival order
  std::string url;     // the URL that answered, after redirects
  int redirects = 0;   // redirects followed to get here

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

struct TransferError {
  enum class Kind {
    InvalidRequest,  // bad URL, method or header: nothing was sent
    Cancelled,       // `Loop::cancel` or the transfer's token
    Timeout,
    Resolve,
    Connect,
    Proxy,
    Tls,
    TooManyRedirects,
    RedirectRefused,  // the handler refused a hop
    PeerRefused,      // the request's peer guard refused every address
    Send,
    Receive,  // the connection broke off, or the body was cut short
    // The body came in a content coding: none is asked for and none is
    // decoded, so its bytes would be taken for what they are not. The
    // summary names the coding (`coded_body_refusal`).
    ContentCoding,
    Other,
  };

  Kind kind = Kind::Other;
  std::string summary;  // what failed: curl's text for its code, or the layer's
  std::string detail;   // the specific cause, when known (curl's error buffer)

  // summary, and ": " + detail when there is one.
  std::string message() const;
};

// "response body uses content coding <coding>, which was not asked for and
// is not decoded": the summary of every ContentCoding failure.
std::string coded_body_refusal(std::string_view coding);

struct TransferOutcome {
  enum class Kind {
    Completed,  // the body ended
    Stopped,    // the handler asked to stop
    Failed,
  };

  Kind kind = Kind::Completed;
  TransferError error;  // Failed only

  bool failed() const { return kind == Kind::Failed; }
  bool cancelled() const { return failed() && error.kind == TransferError::Kind::Cancelled; }
};

enum class BodyAction { Continue, Stop };

// A redirect response about to be followed.
struct RedirectStep {
  int status = 0;
  std::string from;    // the URL that answered with the redirect
  std::string to;      // the Location, resolved against `from`
  std::string method;  // the method the next hop will use
  int number = 1;      // 1 for the first redirect of the exchange
};

struct RedirectVerdict {
  enum class Kind {
    Follow,
    Deliver,  // hand the redirect response itself to the handler
    Refuse,   // fail the transfer with `refusal` as its summary
  };

  Kind kind = Kind::Follow;
  std::string refusal;
};

// Every call comes on the loop's thread, one at a time. `on_complete` comes
// exactly once, last, unless the loop is destroyed first (the handler is
// then released without it).
class TransferHandler {
 public:
  virtual ~TransferHandler() = default;

  // Before each hop. A request with a body, or with any header but
  // User-Agent and Accept, never follows a redirect to another origin
  // (scheme, host and port): that redirect response is delivered as the
  // answer, without this call.
  virtual RedirectVerdict on_redirect(const RedirectStep&) { return {}; }
  // The head of the response that will deliver the body.
  virtual BodyAction on_head(const ResponseHead&) { return BodyAction::Continue; }
  // The body as it arrives, in pieces of any size (never empty). A body in
  // a content coding never comes here: the transfer fails as ContentCoding
  // at its first byte, after `on_head`. An empty one is no failure.
  virtual BodyAction on_body(std::string_view) { return BodyAction::Continue; }
  virtual void on_complete(const TransferOutcome& outcome) = 0;
};

}  // namespace qel::http
