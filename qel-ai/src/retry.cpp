// One object carries a request through its attempts and waits; each attempt
// is one transfer on the loop with the request's token attached, so a
// cancellation stops it at once.
#include "retry.hpp"

#include <algorithm>

#include "qel/http/error_body.hpp"
#include "qel/text/ascii.hpp"
#include "qel/text/utf8.hpp"

namespace qel::ai {
namespace {

// A rejected response's body is kept up to this size: enough for any error
// text, and a body that never ends cannot fill the memory.
constexpr std::size_t kMaxErrorBody = 1024 * 1024;

AiError request_aborted() {
  return AiError::abort("Request aborted");
}

class RetryingSend : public std::enable_shared_from_this<RetryingSend> {
 public:
  RetryingSend(http::Loop& loop, std::shared_ptr<const PreparedRequest> request, uint32_t budget,
               std::shared_ptr<ResponseReceiver> receiver)
      : loop_(loop),
        request_(std::move(request)),
        budget_(budget),
        retries_left_(budget),
        receiver_(std::move(receiver)) {}

  void attempt();

  // The current attempt's transfer, reported through a handler of its own.
  void on_head(const http::ResponseHead& head, http::Loop::TransferId id);
  http::BodyAction on_body(std::string_view bytes);
  void on_complete(const http::TransferOutcome& outcome);

 private:
  void failed(AiError error);

  http::Loop& loop_;
  std::shared_ptr<const PreparedRequest> request_;
  uint32_t budget_;
  uint32_t retries_left_;
  std::shared_ptr<ResponseReceiver> receiver_;
  http::Loop::TransferId transfer_ = 0;
  std::optional<int> status_;  // of the current attempt's response
  bool accepted_ = false;
  std::string error_body_;
  bool error_body_cut_ = false;
};

class AttemptHandler : public http::TransferHandler {
 public:
  explicit AttemptHandler(std::shared_ptr<RetryingSend> send) : send_(std::move(send)) {}
  void set_id(http::Loop::TransferId id) { id_ = id; }

  http::BodyAction on_head(const http::ResponseHead& head) override {
    send_->on_head(head, id_);
    return http::BodyAction::Continue;
  }
  http::BodyAction on_body(std::string_view bytes) override { return send_->on_body(bytes); }
  void on_complete(const http::TransferOutcome& outcome) override { send_->on_complete(outcome); }

 private:
  std::shared_ptr<RetryingSend> send_;
  http::Loop::TransferId id_ = 0;
};

http::Request build_attempt(const PreparedRequest& prepared) {
  http::Request request;
  request.method = "POST";
  request.url = prepared.url;
  bool has_content_type = false;
  for (const auto& [name, value] : prepared.headers) {
    has_content_type = has_content_type || text::ascii_iequals(name, "content-type");
    request.headers.push_back({name, value});
  }
  if (!has_content_type) request.headers.push_back({"content-type", "application/json"});
  request.body = json::write(prepared.body);
  request.timeout = prepared.timeout;
  return request;
}

void RetryingSend::attempt() {
  status_.reset();
  accepted_ = false;
  error_body_.clear();
  error_body_cut_ = false;
  auto handler = std::make_shared<AttemptHandler>(shared_from_this());
  // The id is known only once start() returns; every callback comes later,
  // on this same thread.
  transfer_ = loop_.start(request_->client, build_attempt(*request_), handler, request_->cancel);
  handler->set_id(transfer_);
}

void RetryingSend::on_head(const http::ResponseHead& head, http::Loop::TransferId id) {
  status_ = head.status;
  if (head.status >= 200 && head.status <= 299) {
    accepted_ = true;
    receiver_->on_accepted(head, id);
  }
}

http::BodyAction RetryingSend::on_body(std::string_view bytes) {
  if (accepted_) return receiver_->on_body(bytes);
  if (http::keep_error_body_piece(error_body_, bytes, kMaxErrorBody))
    return http::BodyAction::Continue;
  error_body_cut_ = true;
  return http::BodyAction::Stop;
}

void RetryingSend::on_complete(const http::TransferOutcome& outcome) {
  if (accepted_) {
    receiver_->on_body_end(outcome);
    receiver_.reset();
    return;
  }
  if (outcome.cancelled()) {
    failed(request_aborted());
    return;
  }
  if (status_) {
    // A body that broke off counts as empty; one cut at the size limit keeps
    // what was read; one in a content coding is named by the refusal.
    const bool coded =
        outcome.failed() && outcome.error.kind == http::TransferError::Kind::ContentCoding;
    std::string message;
    if (coded) {
      message = outcome.error.summary;
    } else if (!outcome.failed() || error_body_cut_) {
      message = text::utf8_lossy(error_body_);
    }
    AiError error = AiError::http(static_cast<uint16_t>(*status_), std::move(message));
    error.message_cut = !coded && error_body_cut_;
    failed(std::move(error));
    return;
  }
  failed(AiError::http(std::nullopt, "http transport error: " + outcome.error.message()));
}

void RetryingSend::failed(AiError error) {
  if (error.kind == AiError::Kind::AbortError || request_->cancel.is_cancelled()) {
    receiver_->on_failed(request_aborted());
    receiver_.reset();
    return;
  }
  if (retries_left_ == 0 || !is_retryable(error)) {
    receiver_->on_failed(std::move(error));
    receiver_.reset();
    return;
  }
  const uint32_t k = budget_ - retries_left_;
  --retries_left_;
  loop_.add_timer(retry_delay(k), request_->cancel, [self = shared_from_this()](bool cancelled) {
    if (cancelled) {
      self->receiver_->on_failed(request_aborted());
      self->receiver_.reset();
      return;
    }
    self->attempt();
  });
}

}  // namespace

std::chrono::milliseconds retry_delay(uint32_t k) {
  if (k >= 4) return std::chrono::milliseconds(8000);
  return std::chrono::milliseconds(500u << k);
}

bool is_retryable(const AiError& error) {
  if (error.kind != AiError::Kind::HttpError) return false;
  if (!error.status) return true;
  const uint16_t status = *error.status;
  return status == 408 || status == 409 || status == 429 || status > 499;
}

void send_with_retry(http::Loop& loop, std::shared_ptr<const PreparedRequest> request,
                     uint32_t budget, std::shared_ptr<ResponseReceiver> receiver) {
  auto send = std::make_shared<RetryingSend>(loop, std::move(request), budget, std::move(receiver));
  if (loop.in_loop_thread()) {
    send->attempt();
  } else {
    loop.post([send] { send->attempt(); });
  }
}

}  // namespace qel::ai
