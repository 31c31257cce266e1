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

#include "qel/ai/ai_error.hpp"
#include "qel/http/cancel.hpp"
#include "qel/http/transfer.hpp"

namespace qel::ai {

struct SseEvent {
  std::string data;                  // the "data" values joined with "\n"
  std::optional<std::string> event;  // the last "event" value
  std::vector<std::string> lines;    // the non-empty lines as received, comments too

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// The event under construction.
class SseEventBuilder {
 public:
  // One line without its line ending: an event when it was blank and one
  // was pending.
  std::optional<SseEvent> parse_line(std::string_view line);
  // As if a blank line came.
  std::optional<SseEvent> dispatch();
  // Whether events carry their lines (they do unless a reader needs only
  // data and names, which spares a copy of every line).
  void keep_lines(bool keep) { keep_lines_ = keep; }

 private:
  std::string data_;  // the values so far, joined with "\n"
  bool has_data_ = false;
  bool keep_lines_ = true;
  std::vector<std::string> lines_;
  std::optional<std::string> event_;
  bool first_line_seen_ = false;
};

inline std::optional<SseEvent> parse_sse_line(SseEventBuilder& builder, std::string_view line) {
  return builder.parse_line(line);
}

// What one read gives.
struct SseNeedMore {};  // nothing complete yet: wait for the body
struct SseEnd {};       // the body ended and everything was delivered
using SseRead = std::variant<SseEvent, SseNeedMore, SseEnd, AiError>;

class SseReader {
 public:
  using Clock = std::chrono::steady_clock;

  // No line or event may grow past this while it waits for its end.
  static constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;

  // The idle limit starts at 300 s; none means no limit.
  explicit SseReader(http::CancelToken token, Clock::time_point now = Clock::now());
  void set_idle_limit(std::optional<std::chrono::milliseconds> limit) { idle_limit_ = limit; }
  void keep_lines(bool keep) { builder_.keep_lines(keep); }

  // A piece of the body, received at `now`.
  void on_chunk(std::string_view bytes, Clock::time_point now = Clock::now());
  // The body ended.
  void on_end();

  // The next event from what has arrived: the abort when the token is
  // cancelled (even with events buffered), an event, NeedMore, or End once
  // the body ended and all was delivered.
  SseRead read();

  // The body could not be read: the abort when the token is cancelled by
  // now, else "error reading sse body: ..." with curl's detail as its cause.
  AiError read_failure(const http::TransferError& failure) const;

  // When the idle limit runs out unless a piece arrives first; none without
  // a limit (or when the sum would overflow).
  std::optional<Clock::time_point> idle_deadline() const;
  static AiError idle_error();
  static AiError aborted();

 private:
  std::optional<SseEvent> next_line_event();

  http::CancelToken token_;
  std::optional<std::chrono::milliseconds> idle_limit_ = std::chrono::seconds(300);
  Clock::time_point last_chunk_;
  std::string text_;       // decoded, not yet split into lines
  std::size_t pos_ = 0;    // where the unsplit text begins in text_
  std::string undecoded_;  // the start of an unfinished UTF-8 sequence
  bool carriage_return_ = false;
  bool ended_ = false;
  bool drained_ = false;  // after the end: the last line and event were delivered
  std::size_t pending_bytes_ = 0;
  SseEventBuilder builder_;
};

}  // namespace qel::ai
