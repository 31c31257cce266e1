#pragma once
// The server-sent-events splitter every event-stream reader stands on: body
// bytes in, complete events out. Lines end at CR, LF or CR LF (a CR LF cut
// between two pieces is still one line end), or, for a framing that knows
// only LF, at LF alone. What a reader does with an event (its texts, its
// mapping to its own records) stays with the reader.
//
// Each byte is looked at a bounded number of times: the search for a line
// end resumes where the last one stopped, and consumed text is dropped once
// it outweighs what is still pending.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/result.hpp"

namespace qel::http {

struct SseEvent {
  std::string data;                  // the "data" values joined with "\n"
  std::optional<std::string> event;  // the last "event" value
  std::vector<std::string> lines;    // the non-empty lines as received, comments too
                                     // (only with `keep_lines`)

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// The same fields, borrowed from the splitter that holds them.
struct SseEventView {
  std::string_view data;
  std::optional<std::string_view> event;
  std::span<const std::string> lines;
};

struct SseOptions {
  enum class InvalidUtf8 : uint8_t {
    Replace,  // each ill-formed subpart of a line becomes U+FFFD
    Fail,     // the first line holding one fails the stream
  };
  enum class ByteOrderMark : uint8_t {
    Strip,  // one U+FEFF at the very start of the body is dropped
    Keep,   // it stays part of the first line
  };
  enum class LineEnds : uint8_t {
    Any,       // CR, LF or CR LF
    LineFeed,  // LF alone; a CR is text
  };

  InvalidUtf8 invalid_utf8 = InvalidUtf8::Replace;
  ByteOrderMark byte_order_mark = ByteOrderMark::Strip;
  LineEnds line_ends = LineEnds::Any;
  bool keep_lines = false;
  // The most bytes one unfinished line plus the lines of its event may hold
  // before the body ends; 0 for no limit.
  std::size_t max_pending = 0;
};

struct SseFault {
  enum class Kind : uint8_t { InvalidUtf8, TooLong };
  Kind kind = Kind::InvalidUtf8;
  // InvalidUtf8: the line as received (before a mark was stripped), and the
  // offset and length of its first ill-formed subpart.
  std::string line;
  std::size_t offset = 0;
  std::size_t length = 0;
};

class SseSplitter {
 public:
  explicit SseSplitter(SseOptions options = {}) : options_(options) {}

  // Takes a piece of the body; nothing is split until `next`. Ignored after
  // `finish`.
  void feed(std::string_view bytes);
  // The body ended: an unfinished last line counts, and the event it closes
  // is dispatched as if a blank line followed.
  void finish();

  // The next complete event: an event when one is complete, none when more
  // bytes are needed (or, after `finish`, when everything was delivered), or
  // the fault, which every later call repeats. An event is dispatched at a
  // blank line when it holds a "data" or an "event" field.
  [[nodiscard]] Result<std::optional<SseEvent>, SseFault> next();
  // The same, for a reader that is done with each event before it asks for
  // the next: true with `event` borrowed from the splitter's buffers, valid
  // until the next call of `feed`, `next` or `next_view`, nothing moved or
  // given back; false when `next` would give no event, or the fault, which
  // `fault` then gives. Inline, as a reader's loop asks for every event so.
  [[nodiscard]] bool next_view(SseEventView& event) {
    if (!advance() || !ready_) return false;
    event.data = data_borrowed_ ? borrowed_data_ : std::string_view(data_);
    event.event = event_;
    event.lines = lines_;
    return true;
  }
  // The fault that stopped the splitter, or null.
  [[nodiscard]] const SseFault* fault() const { return fault_ ? &*fault_ : nullptr; }
  // Takes back an event its reader is done with: later events are built in
  // its buffers instead of new ones.
  void recycle(SseEvent&& event);

  [[nodiscard]] bool finished() const { return finished_; }
  // For a reader that learns only after construction whether it needs lines.
  void keep_lines(bool keep) { options_.keep_lines = keep; }

 private:
  // Splits until an event is complete (`ready_`), more bytes are needed or
  // everything was delivered; false on the fault.
  bool advance();
  // The line without its end, `ascii` when it is known to be; true when it
  // was blank and completed an event.
  bool take_line(std::string_view line, bool ascii);
  // A blank line; true when it completed an event.
  bool blank_line();
  bool dispatch();
  // The complete event, which holds a "data" or an "event" field.
  SseEvent take_event();
  void clear_event();
  // Copies data borrowed from the text into the splitter's own buffer.
  void own_data();

  SseOptions options_;
  std::string text_;        // received, from `pos_` on not yet split
  std::size_t pos_ = 0;     // where the unsplit text begins
  std::size_t scan_ = 0;    // text between pos_ and this holds no line end
  bool skip_lf_ = false;    // the last line ended with a CR that ended the text
  bool first_line_ = true;  // the mark may still come
  bool finished_ = false;
  bool drained_ = false;  // after the end: the last line and event were delivered
  std::optional<SseFault> fault_;
  std::string repaired_;  // a line whose ill-formed subparts were replaced

  std::string data_;
  // A first data line's value, read in place: a view of `text_` (never of
  // `repaired_`, which the next repaired line overwrites) until `feed`.
  std::string_view borrowed_data_;
  bool data_borrowed_ = false;
  bool has_data_ = false;
  std::optional<std::string> event_;
  std::vector<std::string> lines_;
  std::size_t pending_bytes_ = 0;  // the lines of the event so far
  bool ready_ = false;             // the fields hold a complete event
};

}  // namespace qel::http
