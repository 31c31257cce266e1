#include "qel/http/sse.hpp"

#include <bit>
#include <cstring>

#include "qel/text/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::http {
namespace {

constexpr std::string_view kMark = "\xEF\xBB\xBF";

struct LineEnd {
  std::size_t at;  // of the first line end, or the size when none came
  bool ascii;      // no byte before it is 0x80 or above
};

// The line end and whether the line needs a UTF-8 check, in one pass: two
// searches for LF and CR and the check's own walk each cost more than the
// short line of a delta they read.
LineEnd find_line_end(std::string_view text, bool cr_ends) {
  const char* begin = text.data();
  const std::size_t size = text.size();
  std::size_t at = 0;
  unsigned high = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8(cr_ends ? '\r' : '\n');
  while (at + 16 <= size) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + at));
    const auto ends = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr))));
    const auto top = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (ends != 0) {
      const auto first = static_cast<unsigned>(std::countr_zero(ends));
      return {at + first, (high | (top & ((1u << first) - 1))) == 0};
    }
    high |= top;
    at += 16;
  }
#endif
  for (; at < size; ++at) {
    const auto c = static_cast<unsigned char>(begin[at]);
    if (c == '\n' || (cr_ends && c == '\r')) break;
    high |= c & 0x80u;
  }
  return {at, high == 0};
}

}  // namespace

void SseSplitter::feed(std::string_view bytes) {
  if (finished_ || bytes.empty()) return;
  // The text is about to move: data borrowed from it is kept in its own
  // buffer from here on.
  own_data();
  // Dropping the consumed text only once it is at least as long as the rest
  // moves each byte at most once more.
  if (pos_ > 0 && pos_ >= text_.size() - pos_) {
    text_.erase(0, pos_);
    scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
    pos_ = 0;
  }
  text_.append(bytes);
}

void SseSplitter::finish() {
  finished_ = true;
}

Result<std::optional<SseEvent>, SseFault> SseSplitter::next() {
  using Next = std::optional<SseEvent>;
  if (!advance()) return *fault_;
  if (!ready_) return Next();
  return Next(take_event());
}

bool SseSplitter::advance() {
  if (ready_) clear_event();
  while (!fault_) {
    if (skip_lf_ && pos_ < text_.size()) {
      skip_lf_ = false;
      if (text_[pos_] == '\n') ++pos_;
    }
    const std::size_t from = std::max(scan_, pos_);
    const char* begin = text_.data() + from;
    const std::size_t left = text_.size() - from;
    std::size_t end_at = 0;
    // Known only for a line whose every byte this search saw.
    bool ascii = false;
    // The blank line that ends most events needs no search.
    if (left == 0 || *begin != '\n') {
      const LineEnd found = find_line_end(std::string_view(begin, left),
                                          options_.line_ends == SseOptions::LineEnds::Any);
      end_at = found.at;
      ascii = found.ascii && from == pos_;
    }
    if (end_at == left) {
      scan_ = text_.size();
      if (!finished_) {
        if (options_.max_pending != 0 &&
            pending_bytes_ + (text_.size() - pos_) > options_.max_pending) {
          fault_ = SseFault{SseFault::Kind::TooLong, {}, 0, 0};
          break;
        }
        return true;
      }
      if (drained_) return true;
      drained_ = true;
      if (pos_ < text_.size()) {
        // The text stays as it is from now on: the line is read in place.
        const std::string_view last = std::string_view(text_).substr(pos_);
        pos_ = scan_ = text_.size();
        if (take_line(last, false)) {
          drained_ = false;  // the next call dispatches what is left
          return true;
        }
        if (fault_) break;
      }
      dispatch();
      return true;
    }
    const std::size_t end = from + end_at;
    const std::string_view line(text_.data() + pos_, end - pos_);
    if (text_[end] == '\n') {
      pos_ = end + 1;
    } else if (end + 1 == text_.size()) {
      pos_ = end + 1;
      skip_lf_ = true;  // a line feed in the next piece belongs to this CR
    } else {
      pos_ = end + (text_[end + 1] == '\n' ? 2 : 1);
    }
    scan_ = pos_;
    // The blank line that ends an event has nothing to check or take.
    if (line.empty()) {
      if (blank_line()) return true;
      continue;
    }
    if (take_line(line, ascii)) return true;
    // The blank line right after a line, as nearly every event ends, is
    // taken without another turn of the loop.
    if (pos_ < text_.size() && text_[pos_] == '\n' && !fault_) {
      scan_ = ++pos_;
      if (blank_line()) return true;
    }
  }
  return false;
}

bool SseSplitter::blank_line() {
  first_line_ = false;
  pending_bytes_ = 0;
  return dispatch();
}

bool SseSplitter::take_line(std::string_view line, bool ascii) {
  bool in_text = true;
  if (const auto bad = ascii ? std::nullopt : text::first_ill_formed(line)) {
    if (options_.invalid_utf8 == SseOptions::InvalidUtf8::Fail) {
      fault_ = SseFault{SseFault::Kind::InvalidUtf8, std::string(line), bad->offset, bad->length};
      return false;
    }
    repaired_ = text::utf8_lossy(line);
    line = repaired_;
    in_text = false;
  }
  if (first_line_) {
    first_line_ = false;
    if (options_.byte_order_mark == SseOptions::ByteOrderMark::Strip && line.starts_with(kMark)) {
      line.remove_prefix(kMark.size());
    }
  }
  if (line.empty()) return blank_line();
  pending_bytes_ += line.size();
  if (options_.keep_lines) lines_.emplace_back(line);
  if (line.front() == ':') return false;
  std::string_view name = line;
  std::string_view value;
  // Nearly every line of a stream is data: its name needs no search.
  if (line.size() >= 5 && std::memcmp(line.data(), "data:", 5) == 0) {
    name = line.substr(0, 4);
    value = line.substr(5);
    if (value.starts_with(' ')) value.remove_prefix(1);
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "data") {
    // An event's only data line, nearly every event's, is not copied.
    if (!has_data_ && in_text) {
      borrowed_data_ = value;
      data_borrowed_ = true;
    } else {
      own_data();
      if (has_data_) data_ += '\n';
      data_.append(value);
    }
    has_data_ = true;
  } else if (name == "event") {
    event_ = std::string(value);
  }
  return false;
}

void SseSplitter::recycle(SseEvent&& event) {
  if (!has_data_ && data_.capacity() < event.data.capacity()) {
    data_ = std::move(event.data);
    data_.clear();
  }
  if (lines_.empty() && lines_.capacity() < event.lines.capacity()) {
    lines_ = std::move(event.lines);
    lines_.clear();
  }
}

bool SseSplitter::dispatch() {
  if (!event_ && !has_data_) {
    lines_.clear();
    return false;
  }
  ready_ = true;
  return true;
}

void SseSplitter::own_data() {
  if (!data_borrowed_) return;
  data_.assign(borrowed_data_);
  data_borrowed_ = false;
}

SseEvent SseSplitter::take_event() {
  own_data();
  SseEvent event;
  event.data = std::move(data_);
  event.event = std::move(event_);
  event.lines = std::move(lines_);
  clear_event();
  return event;
}

void SseSplitter::clear_event() {
  data_.clear();
  data_borrowed_ = false;
  has_data_ = false;
  lines_.clear();
  event_.reset();
  ready_ = false;
}

}  // namespace qel::http
