#pragma once
// Sending one streamed request: one POST per attempt, raced against the
// request's cancellation token, and further attempts after transient
// failures with a growing wait between them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ai_error.hpp"
#include "qel/ai/model.hpp"
#include "qel/http/loop.hpp"
#include "qel/json/json.hpp"

namespace qel::ai {

// Built once per stream and read by every attempt.
struct PreparedRequest {
  std::shared_ptr<const http::Client> client;
  std::string url;
  HeaderMap headers;                          // sent in map order; checked by the HTTP layer
  json::Value body;                           // sent as compact JSON
  std::chrono::milliseconds timeout{600000};  // the whole exchange; 0: no limit
  http::CancelToken cancel;
};

// Where one request's outcome goes, on the loop's thread: either the
// accepted (2xx) response with its body, or the final failure. Nothing of a
// request whose failure was reported comes later.
class ResponseReceiver {
 public:
  virtual ~ResponseReceiver() = default;
  // `transfer` is the accepted response's transfer on the loop.
  virtual void on_accepted(const http::ResponseHead& head, http::Loop::TransferId transfer) = 0;
  virtual http::BodyAction on_body(std::string_view bytes) = 0;
  virtual void on_body_end(const http::TransferOutcome& outcome) = 0;
  virtual void on_failed(AiError error) = 0;
};

// The wait before retry k (from 0): 500 ms doubling up to 8000 ms.
std::chrono::milliseconds retry_delay(uint32_t k);

// Transport failures (HttpError without status), 408, 409, 429 and every
// status from 500 on.
bool is_retryable(const AiError& error);

// Attempts on `loop` until one is accepted (status 200-299), a failure is
// final, `budget` retries are spent, or the token is cancelled ("Request
// aborted"). A rejected response's body becomes the HttpError's message.
// Call from any thread; `receiver` hears on the loop's thread.
void send_with_retry(http::Loop& loop, std::shared_ptr<const PreparedRequest> request,
                     uint32_t budget, std::shared_ptr<ResponseReceiver> receiver);

}  // namespace qel::ai
