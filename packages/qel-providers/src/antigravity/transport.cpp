/*
 * Turns environment settings into checked service origins and endpoint URLs, and carries one HTTP
 * exchange between the loop's thread and a caller that blocks. send_transport_request starts the
 * transfer and returns once the head is in; read_response_text then waits for the end of the body
 * and can do so once per response. The two threads meet in ResponseBody: the loop's callbacks fill
 * it under its mutex, and the waiting calls sleep on its condition variable until a head or an
 * outcome is there.
 */
#include "transport.hpp"

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "qel/http/exchange.hpp"
#include "qel/http/status_text.hpp"
#include "qel/http/url.hpp"
#include "qel/platform/random.hpp"
#include "qel/text/utf8.hpp"

namespace qel::providers::antigravity {
namespace {

bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

Result<std::string> origin_setting(const OriginSetting& setting) {
  const std::string name(setting.name);
  const char* raw = std::getenv(name.c_str());
  // The default is returned as it stands, without the checks below.
  if (raw == nullptr || *raw == '\0') return std::string(setting.default_origin);
  const std::string_view value(raw);
  const Error unusable{"Antigravity setting " + name +
                       " is not a usable origin (https, or http on loopback)"};
  // Looked for in the raw value, so the result does not depend on how the parser keeps an empty
  // query or fragment.
  if (value.find_first_of("?#") != std::string_view::npos) return unusable;
  auto url = http::parse_url(value);
  if (!url || url->has_userinfo || url->host.empty()) return unusable;
  if (url->scheme != "https" && !(url->scheme == "http" && loopback_host(url->host))) {
    return unusable;
  }
  std::string origin = url->scheme + "://" + url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  if (url->text != origin + "/") return unusable;  // a path
  return origin;
}

// The error text is dropped here, so a caller that must report a bad setting needs origin_setting
// instead.
std::string origin_or_default(const OriginSetting& setting) {
  auto origin = origin_setting(setting);
  return origin ? std::move(*origin) : std::string(setting.default_origin);
}

// Settings are checked one after another, so with two bad ones only the earlier is reported. The
// authorize origin is not among them.
Result<AntigravityEndpoints> oauth_endpoints() {
  auto oauth = origin_setting(kOAuthOrigin);
  if (!oauth) return std::move(oauth).take_error();
  auto userinfo = origin_setting(kUserInfoOrigin);
  if (!userinfo) return std::move(userinfo).take_error();
  auto daily = origin_setting(kDailyOrigin);
  if (!daily) return std::move(daily).take_error();
  auto production = origin_setting(kProductionOrigin);
  if (!production) return std::move(production).take_error();
  AntigravityEndpoints endpoints;
  endpoints.token_url = *oauth + "/token";
  endpoints.userinfo_url = *userinfo + "/oauth2/v1/userinfo?alt=json";
  endpoints.revoke_url = *oauth + "/revoke";
  endpoints.code_assist = {std::move(*daily), std::move(*production)};
  return endpoints;
}

// The architecture is fixed when compiling; a build for anything but aarch64 reports amd64.
std::string antigravity_user_agent() {
#if defined(__aarch64__)
  constexpr std::string_view kArch = "arm64";
#else
  constexpr std::string_view kArch = "amd64";
#endif
  return "antigravity/cli/1.3.5 (aidev_client; os_type=linux; arch=" + std::string(kArch) +
         "; cl=509079241; auth_method=consumer)";
}

http::Headers code_assist_headers(std::string_view access_token, std::string_view user_agent) {
  return {
      {"User-Agent", std::string(user_agent)},
      {"Authorization", "Bearer " + std::string(access_token)},
      {"Content-Type", "application/json"},
  };
}

// Filled on the loop's thread, waited on by the caller's.
class ResponseBody final : public http::TransferHandler {
 public:
  ResponseBody(http::Loop& runtime, std::string url) : runtime_(runtime), url_(std::move(url)) {}

  // The id is known only after the loop has accepted the transfer, when callbacks may already be
  // running on its thread, hence the lock.
  void start(http::Loop::TransferId id) {
    std::lock_guard lock(mutex_);
    id_ = id;
  }

  // A redirect is handed back as the answer: a form with the client secret
  // or a code is never sent on to wherever a server points.
  http::RedirectVerdict on_redirect(const http::RedirectStep&) override {
    return {http::RedirectVerdict::Kind::Deliver, {}};
  }

  http::BodyAction on_head(const http::ResponseHead& head) override {
    std::lock_guard lock(mutex_);
    head_ = head;
    changed_.notify_all();
    return http::BodyAction::Continue;
  }
  http::BodyAction on_body(std::string_view piece) override {
    std::lock_guard lock(mutex_);
    // Subtracting avoids overflow in a sum, and cannot wrap because bytes_ never grows past the
    // limit. With 4194300 bytes held, a piece of 4 still fits and one of 5 stops the transfer.
    if (piece.size() > kMaxAnswerBytes - bytes_.size()) {
      too_long_ = true;
      // Swapping with an empty string gives the memory back, which clear() need not do. No waiter
      // is woken here; wait_text returns only after on_complete.
      std::string().swap(bytes_);
      return http::BodyAction::Stop;
    }
    bytes_.append(piece);
    return http::BodyAction::Continue;
  }
  void on_complete(const http::TransferOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
    // Also wakes wait_head, which would otherwise sleep forever when a transfer ends before its
    // head.
    changed_.notify_all();
  }

  // The head, or the failure that came before it.
  Result<http::ResponseHead> wait_head() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return head_.has_value() || outcome_.has_value(); });
    // A head wins over an outcome that is already there, so a failure after the head is left for
    // wait_text to report.
    if (head_) return *head_;
    if (!outcome_->failed()) return fail("error sending request for url (" + url_ + ")");
    return fail(http::client_error_text(outcome_->error, false, url_));
  }

  Result<std::string> wait_text(std::string_view step) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outcome_.has_value(); });
    // Tested before the outcome, so the caller gets this text however the stopped transfer ended;
    // bytes_ was emptied and must not pass for an answer.
    if (too_long_) return fail(std::string(step) + " answer longer than 4 MiB");
    if (outcome_->failed()) return fail(http::client_error_text(outcome_->error, true, url_));
    return text::utf8_lossy(bytes_);
  }

  // The id is copied and the lock released before cancelling, because a completion callback run
  // from within cancel would lock the same mutex again.
  void stop_unless_done() {
    std::optional<http::Loop::TransferId> id;
    {
      std::lock_guard lock(mutex_);
      if (!outcome_) id = id_;
    }
    if (id) runtime_.cancel(*id);
  }

 private:
  http::Loop& runtime_;
  const std::string url_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<http::Loop::TransferId> id_;
  std::optional<http::ResponseHead> head_;
  std::string bytes_;
  bool too_long_ = false;
  std::optional<http::TransferOutcome> outcome_;
};

Result<TransportResponse> send_transport_request(http::Loop& runtime,
                                                 const AntigravityTransport& transport,
                                                 TransportRequest request) {
  http::Request out;
  out.method = std::move(request.method);
  out.url = request.url;
  out.headers = std::move(request.headers);
  out.body = std::move(request.body);
  out.timeout = request.timeout;
  auto body = std::make_shared<ResponseBody>(runtime, request.url);
  body->start(runtime.start(transport.client, std::move(out), body));
  auto head = body->wait_head();
  // Nothing needs cancelling here: wait_head fails only once the outcome is recorded.
  if (!head) return std::move(head).take_error();
  TransportResponse response;
  response.status = static_cast<uint16_t>(head->status);
  response.reason = std::string(http::reason_phrase(head->status));
  // The transfer goes on reading; whoever drops the last reference to an
  // unread body stops it.
  response.body = std::shared_ptr<ResponseBody>(body.get(), [body](ResponseBody*) mutable {
    // This pointer has a reference count of its own, so the loop's reference to the body does not
    // hold back this deleter. The captured pointer keeps the object alive until the reset.
    body->stop_unless_done();
    body.reset();
  });
  return response;
}

Result<std::string> read_response_text(TransportResponse& response, std::string_view step) {
  if (!response.body) return fail("response body already read");
  auto text = response.body->wait_text(step);
  // The transfer has completed by now, so this drop cancels nothing; it makes a second read fail
  // at the check above.
  response.body.reset();
  return text;
}

}  // namespace qel::providers::antigravity

// Stream side: identifiers.
namespace qel::providers::antigravity {

Result<std::string> random_uuid() {
  std::array<uint8_t, 16> bytes{};
  if (auto filled = platform::fill_random(bytes); !filled) {
    return fail("random source failed: " + filled.error());
  }
  // Sets the version and variant bits and leaves the rest random: 0xFF becomes 0x4F here, and 0xBF
  // in byte 8.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, which is 32 digits and 4
    // hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

bool is_gpt_oss(std::string_view text) {
  return text.find("gpt-oss") != std::string_view::npos;
}

}  // namespace qel::providers::antigravity
