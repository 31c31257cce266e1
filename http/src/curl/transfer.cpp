// One transfer: its easy handle per hop, the response head read line by
// line, redirects followed by the layer itself so that the handler can judge
// every hop before it is requested.
#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "curl/core.hpp"
#include "qel/http/url.hpp"
#include "qel/text/ascii.hpp"

namespace qel::http {
namespace {

using Kind = TransferError::Kind;

TransferError make_error(Kind kind, std::string summary, std::string detail = {}) {
  return TransferError{kind, std::move(summary), std::move(detail)};
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->header_line(std::string_view(data, size * count));
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->body_bytes(data, size * count);
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && transfer->request.peer_guard) {
    if (auto refusal = transfer->request.peer_guard(&address->addr, address->addrlen)) {
      transfer->peer_refusal = std::move(*refusal);
      return CURL_SOCKET_BAD;
    }
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

std::string origin_of(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return {};
  const uint16_t port = parsed->port ? *parsed->port : default_port(parsed->scheme);
  return parsed->scheme + "://" + parsed->host + ":" + std::to_string(port);
}

// What a request carries beyond the bare GET that any client would send: a
// body, or a header other than the agent and the accepted types (an API key,
// a credential, a session, a provider's own headers). Such a request is the
// caller's business with one origin, and a redirect elsewhere is no reason
// to hand it to another.
bool carries_caller_data(const Request& request) {
  if (request.body) return true;
  return std::any_of(request.headers.begin(), request.headers.end(), [](const Header& header) {
    return !text::ascii_iequals(header.name, "user-agent") &&
           !text::ascii_iequals(header.name, "accept");
  });
}

void drop_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& header) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
      return text::ascii_iequals(header.name, name);
    });
  });
}

}  // namespace

std::optional<TransferError> check_request(const Request& request) {
  const Header method{request.method, ""};
  if (!check_header(method))
    return make_error(Kind::InvalidRequest, "invalid request", "invalid method");
  auto url = parse_url(request.url);
  if (!url) {
    return make_error(Kind::InvalidRequest, "invalid request",
                      "invalid URL " + mask_url_password(request.url) + ": " + url.error());
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return make_error(Kind::InvalidRequest, "invalid request",
                      "unsupported URL scheme " + url->scheme);
  }
  if (url->host.empty()) {
    return make_error(Kind::InvalidRequest, "invalid request",
                      "URL has no host: " + mask_url_password(request.url));
  }
  for (const Header& header : request.headers) {
    if (auto checked = check_header(header); !checked) {
      return make_error(Kind::InvalidRequest, "invalid request", checked.error());
    }
  }
  return std::nullopt;
}

TransferError curl_error(CURLcode code, const char* detail) {
  Kind kind = Kind::Other;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = Kind::Timeout;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      kind = Kind::Resolve;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      kind = Kind::Proxy;
      break;
    case CURLE_COULDNT_CONNECT:
      kind = Kind::Connect;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      kind = Kind::Tls;
      break;
    case CURLE_SEND_ERROR:
      kind = Kind::Send;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      kind = Kind::Receive;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = Kind::InvalidRequest;
      break;
    default:
      break;
  }
  return TransferError{kind, curl_easy_strerror(code), detail != nullptr ? detail : ""};
}

Transfer::~Transfer() {
  close_hop();
}

void Transfer::close_hop() {
  if (easy != nullptr) {
    if (attached) curl_multi_remove_handle(core->multi, easy);
    curl_easy_cleanup(easy);
  }
  attached = false;
  easy = nullptr;
  if (header_list != nullptr) curl_slist_free_all(header_list);
  header_list = nullptr;
  if (resolve_list != nullptr) curl_slist_free_all(resolve_list);
  resolve_list = nullptr;
}

std::optional<TransferError> Transfer::open_hop() {
  close_hop();
  head = ResponseHead{};
  head_delivered = false;
  body_coding.reset();
  peer_refusal.reset();
  error_buffer[0] = '\0';

  long timeout_ms = 0;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return make_error(Kind::Timeout, "Timeout was reached");
    timeout_ms = static_cast<long>(std::min<int64_t>(left.count(), LONG_MAX));
  }

  easy = curl_easy_init();
  if (easy == nullptr) return make_error(Kind::Other, "could not create a curl handle");
  const ClientOptions& options = client->options();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024L);
  // The caller's proxy decision is final: with no proxy, "" and "*" keep
  // curl from reading the proxy variables of the environment.
  if (options.proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy->c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  const auto idle = options.idle_connection_timeout.count();
  const long max_age = idle <= 0 ? LONG_MAX : static_cast<long>((idle + 999) / 1000);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, max_age);
  if (timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }

  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" && !request.body) request.body.emplace();
    if (request.body) {
      // Not copied: the request outlives the hop.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    }
  }

  for (const Header& header : request.headers) {
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // No "Expect: 100-continue" pause before a body, and no invented form
  // content type.
  if (!find_header(request.headers, "expect"))
    header_list = curl_slist_append(header_list, "Expect:");
  if (request.body && !find_header(request.headers, "content-type")) {
    header_list = curl_slist_append(header_list, "Content-Type:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

  for (const std::string& entry : request.resolve)
    resolve_list = curl_slist_append(resolve_list, entry.c_str());
  if (resolve_list != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list);
  if (request.peer_guard) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  }
  return std::nullopt;
}

size_t Transfer::header_line(std::string_view line) {
  const size_t size = line.size();
  if (cancelled || stopped) return 0;
  if (head_delivered) return size;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    head.headers.clear();
    head.reason.clear();
    const size_t code_at = line.find(' ');
    if (code_at != std::string_view::npos) {
      const size_t reason_at = line.find(' ', code_at + 1);
      if (reason_at != std::string_view::npos)
        head.reason = std::string(trim_ows(line.substr(reason_at + 1)));
    }
    return size;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
      head.headers.clear();  // an interim response; the real one follows
      return size;
    }
    return finish_head() ? size : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
    head.headers.back().value += " ";
    head.headers.back().value += trim_ows(line);
    return size;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size;
  head.headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return size;
}

bool Transfer::finish_head() {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  head.status = static_cast<int>(code);
  head.url = request.url;
  head.redirects = redirects;
  if (is_redirect_status(head.status) && max_redirects > 0) {
    if (const std::string* location = head.header("location"); location && !location->empty()) {
      if (!prepare_redirect(*location)) return false;
      if (next_url) return false;  // this hop ends; the next one starts on completion
    }
  }
  head_delivered = true;
  body_coding = content_coding(head.headers);
  if (handler->on_head(head) == BodyAction::Stop) {
    stopped = true;
    return false;
  }
  return true;
}

bool Transfer::prepare_redirect(const std::string& location) {
  auto target = resolve_url(request.url, location);
  if (!target) return true;  // an unusable Location: the response is delivered as it is
  auto parsed = parse_url(*target);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return true;
  // Delivered as it is: the caller sees the redirect status as the answer.
  if (keeps_origin && origin_of(request.url) != origin_of(*target)) return true;
  if (redirects >= max_redirects) {
    layer_error =
        TransferError{Kind::TooManyRedirects,
                      "Maximum (" + std::to_string(max_redirects) + ") redirects followed",
                      {}};
    return false;
  }
  std::string method = request.method;
  const int status = head.status;
  if ((status == 303 && method != "HEAD") ||
      ((status == 301 || status == 302) && method == "POST")) {
    method = "GET";
  }
  RedirectStep step{status, request.url, *target, method, redirects + 1};
  const RedirectVerdict verdict = handler->on_redirect(step);
  switch (verdict.kind) {
    case RedirectVerdict::Kind::Deliver:
      return true;
    case RedirectVerdict::Kind::Refuse:
      layer_error = TransferError{Kind::RedirectRefused, verdict.refusal, {}};
      return false;
    case RedirectVerdict::Kind::Follow:
      break;
  }
  if (method != request.method) {
    request.method = method;
    request.body.reset();
    drop_headers(request.headers, {"content-type", "content-length"});
  }
  next_url = std::move(*target);
  return true;
}

size_t Transfer::body_bytes(const char* data, size_t size) {
  if (cancelled || stopped) return 0;
  if (!head_delivered && !finish_head()) return 0;
  if (size == 0) return 0;
  // No coding is asked for (curl sends no Accept-Encoding and decodes
  // nothing), so a coded body was sent unasked: no caller could read it.
  if (body_coding) {
    layer_error = TransferError{Kind::ContentCoding, coded_body_refusal(*body_coding), {}};
    return 0;
  }
  if (handler->on_body(std::string_view(data, size)) == BodyAction::Stop) {
    stopped = true;
    return 0;
  }
  return size;
}

// ---- the core's side of transfers

void Loop::Core::begin(TransferId id, std::shared_ptr<const Client> client, Request request,
                       std::shared_ptr<TransferHandler> handler, std::optional<CancelToken> token) {
  auto transfer = std::make_unique<Transfer>();
  transfer->id = id;
  transfer->core = this;
  transfer->client = std::move(client);
  transfer->handler = std::move(handler);
  transfer->max_redirects =
      std::max(0, request.max_redirects.value_or(transfer->client->options().max_redirects));
  if (request.timeout.count() > 0) transfer->deadline = Clock::now() + request.timeout;
  transfer->keeps_origin = carries_caller_data(request);
  transfer->request = std::move(request);
  Transfer& ref = *transfer;
  transfers.emplace(id, std::move(transfer));

  std::optional<TransferError> failure = check_request(ref.request);
  if (!failure && token) {
    ref.subscription = token->subscribe([this, id] { post([this, id] { cancel(id); }); });
    if (token->is_cancelled()) failure = TransferError{Kind::Cancelled, "cancelled", {}};
  }
  if (!failure) failure = ref.open_hop();
  if (failure) {
    finish_later(ref, *failure);
    return;
  }
  attach(ref);
}

void Loop::Core::finish_later(Transfer& transfer, TransferError error) {
  // Completed on a later turn, so that no handler runs inside the call that
  // started or cancelled its transfer.
  transfer.cancelled = true;
  transfer.finishing = true;
  transfer.close_hop();
  const TransferId id = transfer.id;
  post([this, id, error = std::move(error)] {
    complete(id, TransferOutcome{TransferOutcome::Kind::Failed, error});
  });
}

void Loop::Core::attach(Transfer& transfer) {
  if (curl_multi_add_handle(multi, transfer.easy) == CURLM_OK) {
    transfer.attached = true;
    return;
  }
  finish_later(transfer, TransferError{Kind::Other, "could not start the transfer", {}});
}

void Loop::Core::cancel(TransferId id) {
  auto found = transfers.find(id);
  if (found == transfers.end() || found->second->finishing) return;
  Transfer& transfer = *found->second;
  transfer.cancelled = true;  // curl's callbacks refuse every further byte
  if (in_curl) {
    deferred_cancels.push_back(id);  // the handle leaves the multi once curl returns
    return;
  }
  finish_later(transfer, TransferError{Kind::Cancelled, "cancelled", {}});
}

void Loop::Core::complete(TransferId id, TransferOutcome outcome) {
  auto found = transfers.find(id);
  if (found == transfers.end()) return;
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  transfers.erase(found);
  transfer->subscription.reset();
  transfer->close_hop();
  auto handler = std::move(transfer->handler);
  transfer.reset();
  handler->on_complete(outcome);
}

void Loop::Core::on_done(TransferId id, CURLcode code) {
  auto found = transfers.find(id);
  if (found == transfers.end() || found->second->finishing) return;
  Transfer& transfer = *found->second;
  using OutcomeKind = TransferOutcome::Kind;
  if (transfer.cancelled) {
    finish_later(transfer, TransferError{Kind::Cancelled, "cancelled", {}});
    return;
  }
  if (code == CURLE_OK && !transfer.head_delivered && !transfer.stopped) transfer.finish_head();
  if (transfer.layer_error) {
    complete(id, TransferOutcome{OutcomeKind::Failed, *transfer.layer_error});
  } else if (transfer.next_url) {
    restart(transfer);
  } else if (transfer.stopped) {
    complete(id, TransferOutcome{OutcomeKind::Stopped, {}});
  } else if (code == CURLE_OK) {
    complete(id, TransferOutcome{OutcomeKind::Completed, {}});
  } else if (transfer.peer_refusal && !transfer.head_delivered) {
    complete(id, TransferOutcome{OutcomeKind::Failed,
                                 TransferError{Kind::PeerRefused, *transfer.peer_refusal, {}}});
  } else {
    complete(id, TransferOutcome{OutcomeKind::Failed, curl_error(code, transfer.error_buffer)});
  }
}

void Loop::Core::restart(Transfer& transfer) {
  transfer.request.url = std::move(*transfer.next_url);
  transfer.next_url.reset();
  ++transfer.redirects;
  if (auto failure = transfer.open_hop()) {
    finish_later(transfer, *failure);
    return;
  }
  attach(transfer);
}

}  // namespace qel::http
