#pragma once
// The server-sent event reader of an accepted response: the body's bytes in,
// events out, under the request's cancellation token and an idle limit.
// The stream task drives it from the HTTP loop: it hands in the body as it
// arrives and asks for events; the reader never waits itself.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai_error.hpp"
#include "qel/http/cancel.hpp"
#include "qel/http/sse.hpp"
#include "qel/http/transfer.hpp"

namespace qel::ai {

// An event as the splitter gives it: its data joined with "\n", its last
// "event" value, and its lines when they are kept.
using SseEvent = http::SseEvent;

// What one read gives.
struct SseNeedMore {};  // nothing complete yet: wait for the body
struct SseEnd {};       // the body ended and everything was delivered
using SseRead = std::variant<SseEvent, SseNeedMore, SseEnd, AiError>;
// What a read gives when it gives no event.
using SseStop = std::variant<SseNeedMore, SseEnd, AiError>;

class SseReader {
 public:
  using Clock = std::chrono::steady_clock;

  // No line or event may grow past this while it waits for its end.
  static constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;

  // The idle limit starts at 300 s; none means no limit.
  explicit SseReader(http::CancelToken token, Clock::time_point now = Clock::now());
  void set_idle_limit(std::optional<std::chrono::milliseconds> limit) { idle_limit_ = limit; }
  // Whether events carry their lines (they do unless a reader needs only
  // data and names, which spares a copy of every line).
  void keep_lines(bool keep) { splitter_.keep_lines(keep); }

  // A piece of the body, received at `now`.
  void on_chunk(std::string_view bytes, Clock::time_point now = Clock::now());
  // The body ended.
  void on_end();

  // The next event from what has arrived: the abort when the token is
  // cancelled (even with events buffered), an event, NeedMore, or End once
  // the body ended and all was delivered.
  SseRead read();
  // The same for a reader done with each event before it asks for the next,
  // without wrapping each: true with `event` borrowed from the reader (as
  // http::SseSplitter::next_view lends it), valid until the next read or
  // piece; false when read() would give no event, which stopped() then
  // tells.
  [[nodiscard]] bool read_view(http::SseEventView& event);
  // What read() gives when it gives no event.
  [[nodiscard]] SseStop stopped() const;

  // The body could not be read: the abort when the token is cancelled by
  // now, else "error reading sse body: ..." with curl's detail as its cause.
  AiError read_failure(const http::TransferError& failure) const;

  // When the idle limit runs out unless a piece arrives first; none without
  // a limit (or when the sum would overflow).
  std::optional<Clock::time_point> idle_deadline() const;
  static AiError idle_error();
  static AiError aborted();

 private:
  http::CancelToken token_;
  std::optional<std::chrono::milliseconds> idle_limit_ = std::chrono::seconds(300);
  Clock::time_point last_chunk_;
  http::SseSplitter splitter_;
  bool ended_ = false;
};

}  // namespace qel::ai
