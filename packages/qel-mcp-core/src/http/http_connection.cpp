// The Streamable HTTP transport over the shared HTTP layer. Each connection
// has a loop of its own; the calling thread follows the exchange as the
// loop hands it the answer's head and body, and checks its deadline and
// flags between waits of at most 10 ms, so an exchange can be abandoned at
// any point.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "qel/http/client.hpp"
#include "qel/http/headers.hpp"
#include "qel/http/loop.hpp"
#include "qel/http/status_text.hpp"
#include "qel/http/transfer.hpp"
#include "qel/http/whatwg_url.hpp"
#include "qel/json/member.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/writer.hpp"
#include "qel/mcp/http_transport.hpp"
#include "qel/text/ascii.hpp"
#include "qel/text/white_space.hpp"

namespace qel::mcp {
namespace {

// The loop's side of one transfer: what has arrived so far. The loop reads
// faster than the caller decodes, so the transfer stops once the bytes it
// handed over pass the answer limit: the caller fails there anyway when it
// reaches them, and until then at most the limit waits in memory.
class Stream final : public http::TransferHandler {
 public:
  // The head is copied because the caller reads it later on its own thread. Abandonment reaches
  // the transfer through the return value of these callbacks.
  http::BodyAction on_head(const http::ResponseHead& head) override {
    std::lock_guard guard(lock_);
    head_ = head;
    ready_.notify_all();
    return abandoned_ ? http::BodyAction::Stop : http::BodyAction::Continue;
  }
  http::BodyAction on_body(std::string_view bytes) override {
    std::lock_guard guard(lock_);
    // The chunk that crosses the limit is still queued. The caller then counts past the limit
    // itself and reports that, instead of seeing only a transfer that was stopped.
    chunks_.emplace_back(bytes);
    delivered_ += bytes.size();
    ready_.notify_all();
    return abandoned_ || delivered_ > kMessageLimit ? http::BodyAction::Stop
                                                    : http::BodyAction::Continue;
  }
  void on_complete(const http::TransferOutcome& outcome) override {
    std::lock_guard guard(lock_);
    done_ = outcome;
    ready_.notify_all();
  }

  // One step of the answer as the caller takes it.
  struct Step {
    enum class Kind { kHead, kChunk, kDone } kind;
    http::ResponseHead head;
    std::string chunk;
    http::TransferOutcome outcome;
  };

  // Waits for the next step; with a control, an expired deadline or a set
  // flag ends the wait with its text.
  Result<Step> next(const RequestControl* control) {
    // Steps come out in a fixed order: the head once, then the chunks as they arrived, then the
    // outcome. The outcome waits until the queue is empty, so a caller that sees kDone has been
    // handed every queued byte.
    std::unique_lock guard(lock_);
    for (;;) {
      if (head_ && !head_taken_) {
        head_taken_ = true;
        return Step{Step::Kind::kHead, *head_, {}, {}};
      }
      if (!chunks_.empty()) {
        Step step{Step::Kind::kChunk, {}, std::move(chunks_.front()), {}};
        chunks_.pop_front();
        return step;
      }
      // The outcome stays set, so a further call returns kDone again instead of blocking.
      if (done_) return Step{Step::Kind::kDone, {}, {}, *done_};
      if (control != nullptr) {
        // Reached only when nothing is queued, so data that has already arrived is handed out even
        // if the deadline has just passed.
        if (auto checked = control->check(); !checked) return std::move(checked).take_error();
        // Setting a cancel flag does not wake this wait, which is why it is cut into slices. The
        // slice can be 0 if the deadline passes right after the check; the 1 ms floor avoids an
        // empty wait, and the next turn reports the time-out.
        ready_.wait_for(guard, std::max(control->slice(), std::chrono::milliseconds(1)));
      } else {
        // Only the loop's callbacks end this wait, so callers that pass no control give their
        // transfer a time-out of its own.
        ready_.wait(guard);
      }
    }
  }

  // Nobody is woken here; the flag takes effect when the loop next delivers a head or a chunk.
  void abandon() {
    std::lock_guard guard(lock_);
    abandoned_ = true;
  }

 private:
  // Guards all the fields below, which the loop's callbacks and the calling thread both use.
  std::mutex lock_;
  std::condition_variable ready_;
  std::optional<http::ResponseHead> head_;
  bool head_taken_ = false;
  std::deque<std::string> chunks_;
  size_t delivered_ = 0;  // queued and taken
  std::optional<http::TransferOutcome> done_;
  bool abandoned_ = false;
};

// A started transfer that is stopped when it goes out of scope.
struct Running {
  // A share of its own keeps the loop alive until the destructor has cancelled the transfer, even
  // if the connection lets go of it first.
  std::shared_ptr<http::Loop> loop;
  std::shared_ptr<Stream> stream;
  http::Loop::TransferId id = 0;
  ~Running() {
    // Abandoning comes first, so a callback that still runs before the cancel takes hold already
    // answers Stop.
    if (stream) stream->abandon();
    if (loop) loop->cancel(id);
  }
};

std::string status_text(int status) {
  const std::string_view reason = http::reason_phrase(status);
  return std::to_string(status) + " " +
         (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// Sorts numbers by kind and sign instead of by storage, so a 7 held as signed and a 7 held as
// unsigned fall in the same class.
enum class NumberClass { kNone, kNonNegative, kNegative, kFloat };

NumberClass number_class(const Value& value) {
  if (value.is_number_float()) return NumberClass::kFloat;
  if (value.is_number_unsigned()) return NumberClass::kNonNegative;
  if (value.is_number_integer()) {
    return value.get<int64_t>() < 0 ? NumberClass::kNegative : NumberClass::kNonNegative;
  }
  return NumberClass::kNone;
}

bool same_json(const Value& a, const Value& b) {
  const NumberClass ca = number_class(a);
  const NumberClass cb = number_class(b);
  // If either side is a number, both must be of the same class before their values are compared.
  // An ID of 1 therefore does not match 1.0, nor the string "1".
  if (ca != NumberClass::kNone || cb != NumberClass::kNone) return ca == cb && a == b;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of a in b proves the key sets are the same, so no pass
    // the other way is needed. Member order plays no part.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Works on the raw message and compares the ID as JSON, since exchange accepts IDs of any JSON
// type; check_response later repeats the test with the numeric ID.
Status check_matching_response(const Value& message, const Value& id) {
  if (auto checked = check_message(message); !checked) return checked;
  const Value* found = json::find_member(message, "id");
  if (found == nullptr || !same_json(*found, id)) {
    return fail("MCP response ID does not match request");
  }
  if (message.contains("result") == message.contains("error")) {
    return fail("MCP response must contain exactly one of result or error");
  }
  return ok_status();
}

// "Application/JSON; charset=utf-8" gives "application/json". A missing header gives empty text,
// which run then refuses as an unsupported type.
std::string media_type(const http::ResponseHead& head) {
  const std::string* value = head.header("content-type");
  if (value == nullptr) return {};
  std::string_view text(*value);
  text = text.substr(0, text.find(';'));
  std::string out(text::trim_unicode_whitespace(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool token_char(unsigned char c) {
  // isalnum depends on the locale and may accept bytes above 0x7F; the second test keeps header
  // names to ASCII.
  if (std::isalnum(c) && c < 0x80) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Configured headers never take the place of the transport's own or of
// what frames the message.
bool reserved_header(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"accept",
                                                   "content-type",
                                                   "mcp-session-id",
                                                   "mcp-protocol-version",
                                                   "content-length",
                                                   "transfer-encoding",
                                                   "host",
                                                   "connection",
                                                   "user-agent",
                                                   "expect",
                                                   "te",
                                                   "trailer",
                                                   "upgrade",
                                                   "keep-alive",
                                                   "proxy-connection"};
  for (std::string_view reserved : kReserved) {
    if (text::ascii_iequals(name, reserved)) return true;
  }
  return false;
}

}  // namespace

// Endpoints are written by users and servers, so they are read as a
// browser reads them; the serialisation already lower-cases the scheme and
// host and drops a default port.
Result<std::string> validate_direct_url(std::string_view text) {
  auto url = http::parse_whatwg_url(text);
  if (!url) return fail("invalid MCP URL", url.error());
  // The scheme can be compared as it is because the parser has already put it in lower case.
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return fail("MCP URL must use http or https and include a host");
  }
  if (!url->username.empty() || !url->password.empty()) {
    return fail("use configured headers instead of embedded URL credentials");
  }
  // The caller gets the normalised URL, not the text it passed in, and requests go to that form.
  return std::move(url->href);
}

Result<std::unique_ptr<HttpConnection>> build_http_client(const HttpEndpoint& endpoint,
                                                          std::string agent) {
  auto url = validate_direct_url(endpoint.url);
  if (!url) return std::move(url).take_error();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : endpoint.headers) {
    if (name.empty()) return fail("invalid HTTP header name");
    for (unsigned char c : name) {
      if (!token_char(c)) return fail("invalid HTTP header name");
    }
    for (unsigned char c : value) {
      // Control characters are refused because a CR or LF would end the header line early. Tabs
      // and bytes from 0x80 up are let through.
      if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("failed to parse header value");
    }
    // Reserved names are dropped without an error, but only after the checks above, so a malformed
    // value under a reserved name still fails the build.
    if (reserved_header(name)) continue;
    const std::string& replaced = name;  // a lambda cannot capture a structured binding in clang 14
    // Header names ignore case and the last entry wins: "X-Key: a" followed by "x-key: b" leaves
    // only the second.
    std::erase_if(headers, [&](const auto& h) { return text::ascii_iequals(h.first, replaced); });
    headers.emplace_back(name, value);
  }
  http::ClientOptions options;
  // With redirects off, a 3xx answer comes back to run and fails as a status outside 200 to 299,
  // and the configured headers go to no other address.
  options.max_redirects = 0;
  auto client = http::Client::create(options);
  if (!client) return std::move(client).take_error();
  auto loop = http::Loop::create();
  if (!loop) return std::move(loop).take_error();
  // The connection is created only after each step that can fail has succeeded, so no half-built
  // one is returned.
  std::unique_ptr<HttpConnection> connection(new HttpConnection());
  connection->loop_ = std::move(*loop);
  connection->client_ = std::move(*client);
  connection->url_ = std::move(*url);
  connection->default_headers_ = std::move(headers);
  connection->agent_ = std::move(agent);
  connection->timeout_ = clamp_timeout(endpoint.timeout);
  return connection;
}

HttpConnection::~HttpConnection() {
  close();
}

// One message and its answer. It borrows the connection and the control, so it must not outlive
// either. A session ID seen in the answer is parked in captured_session, and exchange decides
// whether the connection adopts it.
struct HttpConnection::Exchange {
  HttpConnection& connection;
  const RequestControl& control;
  std::optional<std::string> captured_session;

  // The session is a parameter because a reply sent during initialize needs an ID the connection
  // does not hold yet.
  http::Request post(std::string body, const std::optional<std::string>& session) const {
    http::Request request;
    request.method = "POST";
    request.url = connection.url_;
    request.headers.push_back({"Accept", "application/json, text/event-stream"});
    request.headers.push_back({"content-type", "application/json"});
    if (session) request.headers.push_back({"Mcp-Session-Id", *session});
    if (connection.protocol_version_) {
      request.headers.push_back({"MCP-Protocol-Version", *connection.protocol_version_});
    }
    // These cannot double the headers above, as build_http_client has already dropped the reserved
    // names.
    for (const auto& [name, value] : connection.default_headers_) {
      request.headers.push_back({name, value});
    }
    request.headers.push_back({"User-Agent", connection.agent_});
    request.body = std::move(body);
    request.max_redirects = 0;
    return request;
  }

  Running start(http::Request request) const {
    Running running;
    running.loop = connection.loop_;
    // The stream is shared between the loop, which fills it, and the caller, which drains it, so
    // neither depends on the other's lifetime.
    running.stream = std::make_shared<Stream>();
    running.id = running.loop->start(connection.client_, std::move(request), running.stream);
    return running;
  }

  // Posts a reply to a request the server sent inside the stream.
  Status reply(const Value& message) {
    std::optional<std::string> session = connection.session_id_;
    // While initialize is still running, the connection has no session ID, so the one from the
    // head of the current answer is used.
    if (!session) session = captured_session;
    Running running = start(post(json::write(message), session));
    for (;;) {
      // The reply runs under the control of the request being answered, so the time it takes
      // counts against that request's deadline.
      auto step = running.stream->next(&control);
      if (!step) return std::move(step).take_error();
      if (step->kind == Stream::Step::Kind::kHead) {
        // The status alone decides. Returning here destroys `running`, which cancels whatever is
        // left of the answer.
        if (step->head.status != 202) return fail("MCP server did not accept client reply");
        return ok_status();
      }
      if (step->kind == Stream::Step::Kind::kDone) {
        if (step->outcome.failed())
          return fail("reply to MCP server", step->outcome.error.message());
        return fail("MCP server did not accept client reply");
      }
    }
  }

  Result<Value> run(const Value& message) {
    std::string body = json::write(message);
    if (body.size() > kMessageLimit) return fail("MCP request exceeded the 16 MiB limit");
    // A message without an ID is a notification: it expects no body, only status 202. The pointer
    // leads into `message`, which outlives this call.
    const Value* id = json::find_member(message, "id");
    Running running = start(post(std::move(body), connection.session_id_));
    http::ResponseHead head;
    for (;;) {
      auto step = running.stream->next(&control);
      if (!step) return std::move(step).take_error();
      if (step->kind == Stream::Step::Kind::kHead) {
        head = std::move(step->head);
        break;
      }
      if (step->kind == Stream::Step::Kind::kDone) {
        const std::string cause =
            step->outcome.failed() ? step->outcome.error.message() : "no response";
        return fail("MCP HTTP request failed", cause);
      }
    }
    // A 404 is read as an expired session only if a session ID was sent; without one it falls to
    // the general status check below.
    if (head.status == 404 && connection.session_id_) {
      return fail(
          "MCP HTTP session expired (404); connection will be reinitialized on the next call");
    }
    if (head.status < 200 || head.status > 299) {
      return fail("MCP HTTP server returned " + status_text(head.status));
    }
    if (const std::string* session = head.header("Mcp-Session-Id")) {
      for (unsigned char c : *session) {
        // Two passes give two errors. Control characters and bytes from 0x7F up fail here as
        // unreadable text, while a value such as "ab c" passes and is refused below, because a
        // session ID may not contain spaces or tabs.
        if ((c < 0x20 && c != '\t') || c >= 0x7F) {
          return fail("invalid MCP session header: failed to convert header to a str");
        }
      }
      if (session->empty()) return fail("invalid MCP session ID");
      for (unsigned char c : *session) {
        if (c < 0x21 || c > 0x7E) return fail("invalid MCP session ID");
      }
      captured_session = *session;
    }
    if (id == nullptr) {
      // Even another success status such as 200 is refused for a notification.
      if (head.status != 202) return fail("MCP notification must return HTTP 202");
      return Value();
    }
    const std::string type = media_type(head);
    if (type == "application/json") return read_json(running, *id);
    if (type == "text/event-stream") return read_events(running, *id);
    return fail("unsupported MCP HTTP content type: " + type);
  }

  Result<Value> read_json(Running& running, const Value& id) {
    std::string buffer;
    for (;;) {
      auto step = running.stream->next(&control);
      if (!step) return std::move(step).take_error();
      if (step->kind == Stream::Step::Kind::kChunk) {
        buffer += step->chunk;
        // Tested after each chunk, so an oversized answer fails as soon as it crosses the limit
        // rather than at its end.
        if (buffer.size() > kMessageLimit) return fail("MCP response exceeded the 16 MiB limit");
        continue;
      }
      if (step->kind != Stream::Step::Kind::kDone) continue;
      if (step->outcome.failed())
        return fail("read MCP HTTP response", step->outcome.error.message());
      // Parsing waits for the full body, since a chunk may end in the middle of a token or a
      // character.
      auto parsed = json::parse_located(buffer);
      if (!parsed) return fail("decode MCP HTTP response", parsed.fault().at_line_column());
      if (auto checked = check_matching_response(*parsed, id); !checked) {
        return std::move(checked).take_error();
      }
      return std::move(*parsed);
    }
  }

  // Reads events until one answers this request. Requests from the server are answered on the way,
  // and the stream stays open while each reply is posted.
  Result<Value> read_events(Running& running, const Value& id) {
    SseEventReader reader;
    size_t total = 0;
    for (;;) {
      auto step = running.stream->next(&control);
      if (!step) return std::move(step).take_error();
      if (step->kind == Stream::Step::Kind::kDone) {
        if (step->outcome.failed())
          return fail("read MCP SSE response", step->outcome.error.message());
        return fail("MCP SSE stream ended before matching response");
      }
      if (step->kind != Stream::Step::Kind::kChunk) continue;
      // Counts the raw bytes of the whole stream, so many small events can reach the limit
      // together.
      total += step->chunk.size();
      if (total > kMessageLimit) return fail("MCP response exceeded the 16 MiB limit");
      auto events = reader.feed(step->chunk);
      if (!events) return std::move(events).take_error();
      for (const std::string& event : *events) {
        auto parsed = json::parse_located(event);
        if (!parsed) return fail("decode MCP SSE event", parsed.fault().at_line_column());
        if (auto checked = check_message(*parsed); !checked) return std::move(checked).take_error();
        // A member "method" marks a request or notification from the server. route_incoming gives
        // a reply for the first and none for the second, and a reply that fails ends the whole
        // exchange.
        if (parsed->contains("method")) {
          if (auto answer = route_incoming(*parsed)) {
            if (auto replied = reply(*answer); !replied) return std::move(replied).take_error();
          }
          continue;
        }
        const Value* event_id = json::find_member(*parsed, "id");
        // A response to some other ID is skipped, not treated as an error, so the wait goes on for
        // the matching one.
        if (event_id == nullptr || !same_json(*event_id, id)) continue;
        if (auto checked = check_matching_response(*parsed, id); !checked) {
          return std::move(checked).take_error();
        }
        // Events left in this batch are dropped, and the transfer is cancelled once run returns.
        return std::move(*parsed);
      }
    }
  }
};

Result<Value> HttpConnection::exchange(const Value& message, const CancelFlags& cancel) {
  // A message without a method is named "reply" in the time-out text.
  const std::string method = json::string_member_or(message, "method", "reply");
  const RequestControl control(timeout_, method, cancel);
  // A flag that is already set fails here, before anything is sent, so the server gets no cancel
  // notice for a request it never saw.
  if (auto checked = control.check(); !checked) return std::move(checked).take_error();
  if (!loop_) return fail("MCP connection closed");
  Exchange exchange{*this, control, std::nullopt};
  auto answer = exchange.run(message);
  if (answer) {
    // The session is adopted only once initialize has fully succeeded. If the answer named none,
    // an ID from an earlier handshake is cleared.
    if (method == "initialize") session_id_ = exchange.captured_session;
    return answer;
  }
  const Value* id = json::find_member(message, "id");
  const std::string& text = answer.error();
  // An abandoned request is recognised by its error text, so the wording of
  // RequestControl::timeout_text must keep "timed out" or the notice is no longer sent. Initialize
  // is left out because MCP does not let a client cancel it.
  if (id != nullptr && method != "initialize" &&
      (text.find("cancelled") != std::string::npos ||
       text.find("timed out") != std::string::npos)) {
    send_cancel_notice(*id, text);
  }
  return answer;
}

void HttpConnection::send_cancel_notice(const Value& id, const std::string& reason) {
  Value notice = Value::object();
  notice["jsonrpc"] = "2.0";
  notice["method"] = "notifications/cancelled";
  Value params = Value::object();
  params["requestId"] = id;
  params["reason"] = reason;
  notice["params"] = std::move(params);
  // Exchange needs a control to refer to, but post and start do not read it, and the wait below
  // passes none.
  const RequestControl unused(1, "notifications/cancelled", CancelFlags{});
  Exchange exchange{*this, unused, std::nullopt};
  http::Request request = exchange.post(json::write(notice), session_id_);
  // The request's own deadline may already be spent, so the notice gets a short limit of its own.
  // Its outcome is ignored and the caller still receives the original error.
  request.timeout = std::chrono::milliseconds(200);
  Running running = exchange.start(std::move(request));
  for (;;) {
    auto step = running.stream->next(nullptr);
    if (!step || step->kind == Stream::Step::Kind::kDone) break;
  }
}

Result<Response> HttpConnection::request(const Request& request, const CancelFlags& cancel) {
  auto answer = exchange(request.to_json(), cancel);
  if (!answer) return std::move(answer).take_error();
  // exchange has matched the ID as JSON; this step decodes the message into a Response and turns a
  // malformed error object into a failure.
  return check_response(std::move(*answer), request.id);
}

Status HttpConnection::notify(const Notification& notification, const CancelFlags& cancel) {
  // On success the value is an empty placeholder from run, so only failure matters here.
  auto answer = exchange(notification.to_json(), cancel);
  if (!answer) return std::move(answer).take_error();
  return ok_status();
}

void HttpConnection::close() {
  // A closed connection has no loop, which makes repeated calls, including the one from the
  // destructor, return at once.
  if (!loop_) return;
  // Taking the ID out of the connection first means the DELETE for a session is sent at most once.
  if (std::optional<std::string> session = std::exchange(session_id_, std::nullopt)) {
    http::Request request;
    request.method = "DELETE";
    request.url = url_;
    request.headers.push_back({"Mcp-Session-Id", *session});
    if (protocol_version_) request.headers.push_back({"MCP-Protocol-Version", *protocol_version_});
    for (const auto& [name, value] : default_headers_) request.headers.push_back({name, value});
    request.headers.push_back({"User-Agent", agent_});
    // The wait below has no control, so this limit is what keeps close, and with it the
    // destructor, from hanging on a silent server.
    request.timeout = std::chrono::seconds(1);
    request.max_redirects = 0;
    Running running;
    running.loop = loop_;
    running.stream = std::make_shared<Stream>();
    running.id = loop_->start(client_, std::move(request), running.stream);
    for (;;) {
      // Any outcome will do: the status is not looked at, and a server that refuses the DELETE
      // does not keep the connection open.
      auto step = running.stream->next(nullptr);
      if (!step || step->kind == Stream::Step::Kind::kDone) break;
    }
  }
  // From here on exchange fails with "MCP connection closed".
  loop_.reset();
}

}  // namespace qel::mcp
