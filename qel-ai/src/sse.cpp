// Server-sent events as the shared splitter frames them: ill-formed UTF-8
// replaced, a leading mark dropped, every line end of the standard.
#include "sse.hpp"

namespace qel::ai {
namespace {

http::SseOptions reader_options() {
  http::SseOptions options;
  options.invalid_utf8 = http::SseOptions::InvalidUtf8::Replace;
  options.byte_order_mark = http::SseOptions::ByteOrderMark::Strip;
  options.keep_lines = true;
  options.max_pending = SseReader::kMaxPendingBytes;
  return options;
}

}  // namespace

SseReader::SseReader(http::CancelToken token, Clock::time_point now)
    : token_(std::move(token)), last_chunk_(now), splitter_(reader_options()) {}

void SseReader::on_chunk(std::string_view bytes, Clock::time_point now) {
  // An empty piece leaves last_chunk_ alone, so it does not push the idle deadline back.
  if (bytes.empty()) return;
  last_chunk_ = now;
  splitter_.feed(bytes);
}

void SseReader::on_end() {
  // A repeated end is ignored, so the splitter is finished once.
  if (ended_) return;
  ended_ = true;
  splitter_.finish();
}

SseRead SseReader::read() {
  if (!token_.is_cancelled()) {
    auto next = splitter_.next();
    // Both a splitter failure and a plain lack of events fall through to stopped(), which tells
    // them apart.
    if (next && *next) return std::move(**next);
  }
  // SseStop and SseRead are different variants, so the visit moves whichever alternative is held
  // into the wider one.
  return std::visit([](auto&& stop) -> SseRead { return std::move(stop); }, stopped());
}

bool SseReader::read_view(http::SseEventView& event) {
  return !token_.is_cancelled() && splitter_.next_view(event);
}

// The order decides: cancellation hides a fault, and a fault hides the end. It does not look for
// buffered events, so its answer holds only after a read gave none.
SseStop SseReader::stopped() const {
  if (token_.is_cancelled()) return aborted();
  // Only the pending limit can fail a splitter that replaces bad UTF-8.
  if (splitter_.fault() != nullptr) {
    return AiError::sse("event stream line or event longer than 16 MiB");
  }
  if (!ended_) return SseNeedMore{};
  return SseEnd{};
}

AiError SseReader::read_failure(const http::TransferError& failure) const {
  if (token_.is_cancelled()) return aborted();
  std::string message = "error reading sse body: " + failure.summary;
  // The cause is added only when it says more than the summary.
  if (!failure.detail.empty() && failure.detail != failure.summary) {
    message += " (caused by: " + failure.detail + ")";
  }
  return AiError::sse(std::move(message));
}

std::optional<SseReader::Clock::time_point> SseReader::idle_deadline() const {
  if (!idle_limit_) return std::nullopt;
  // Comparing the limit with the time left before the clock's maximum keeps the sum below from
  // overflowing.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - last_chunk_);
  if (*idle_limit_ >= room) return std::nullopt;
  return last_chunk_ + *idle_limit_;
}

AiError SseReader::idle_error() {
  return AiError::http(408,
                       "stream idle timeout: no response bytes received; retry the request or "
                       "increase --stream-idle-timeout");
}

AiError SseReader::aborted() {
  return AiError::abort("Request was aborted");
}

}  // namespace qel::ai
