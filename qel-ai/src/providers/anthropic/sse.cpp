// Server-sent events: UTF-8 decoded across chunk borders, lines split at CR,
// LF or CRLF (also when a CRLF is split between chunks), events dispatched at
// blank lines.
#include "qel/ai/sse.hpp"

#include <cstdint>
#include <cstring>

#include "qel/text/utf8.hpp"

namespace qel::ai {
namespace {

// Turns response bytes into server-sent events as the caller asks for them. on_chunk decodes bytes
// onto one text buffer, read() cuts complete lines from it and hands them to the builder, and the
// builder gives back an event at a blank line. When no line completes an event, read() asks for
// more input; after on_end it parses the unterminated rest, dispatches what is gathered and then
// reports the end. Cancellation is checked first, ahead of events already buffered.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Appends `bytes` (after what was left undecoded) to `text`: each ill-formed
// sequence becomes U+FFFD, an unfinished one at the end waits in `undecoded`.
void decode_onto(std::string& undecoded, std::string_view bytes, std::string& text) {
  std::string joined;
  std::string_view input = bytes;
  // The leftover bytes are joined in front of the new ones in a buffer of their own, because
  // `undecoded` is rewritten below while `input` is still being read.
  if (!undecoded.empty()) {
    joined = std::move(undecoded);
    joined.append(bytes);
    input = joined;
  }
  undecoded.clear();
  std::size_t plain_from = 0;
  std::size_t at = 0;
  // Most bodies are ASCII: skip eight bytes at a time while none is high.
  while (at + 8 <= input.size()) {
    uint64_t word;
    std::memcpy(&word, input.data() + at, 8);
    // The mask tests the top bit of eight bytes at once. On a hit `at` stays at the start of the
    // eight, and the byte loop finds the exact place.
    if (word & 0x8080808080808080ull) break;
    at += 8;
  }
  while (at < input.size()) {
    const auto lead = static_cast<unsigned char>(input[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    const text::Utf8Step step = text::utf8_step(input, at);
    if (!step.well_formed) {
      text.append(input.substr(plain_from, at - plain_from));
      // E2 82 at the end of a chunk waits here, and AC in the next one completes it to U+20AC. A
      // lead outside C2 to F4 cannot start a valid sequence, so it is replaced at once.
      if (at + step.length == input.size() && lead >= 0xC2 && lead <= 0xF4) {
        undecoded.assign(input.substr(at));  // may still be completed
        return;
      }
      text += text::kReplacementCharacter;
      plain_from = at + step.length;
    }
    at += step.length;
  }
  text.append(input.substr(plain_from));
}

}  // namespace

std::optional<SseEvent> SseEventBuilder::parse_line(std::string_view line) {
  if (!first_line_seen_) {
    first_line_seen_ = true;
    if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  }
  if (line.empty()) return dispatch();
  if (keep_lines_) lines_.emplace_back(line);
  if (line.front() == ':') return std::nullopt;
  std::string_view name = line;
  std::string_view value;
  // Only one space after the colon is dropped, a second one belongs to the value. A line without a
  // colon is a name with an empty value.
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "data") {
    // Data lines a and b give "a\nb". The flag decides, not the length of data_, so an empty first
    // data line still counts.
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (name == "event") {
    event_ = std::string(value);
  }
  return std::nullopt;
}

std::optional<SseEvent> SseEventBuilder::dispatch() {
  if (!event_ && !has_data_) {
    lines_.clear();
    return std::nullopt;
  }
  SseEvent event;
  event.data = std::move(data_);
  event.event = std::move(event_);
  event.lines = std::move(lines_);
  data_.clear();
  has_data_ = false;
  lines_.clear();
  // A moved-from optional still holds a value, so without this the next blank line would dispatch
  // again.
  event_.reset();
  return event;
}

SseReader::SseReader(http::CancelToken token, Clock::time_point now)
    : token_(std::move(token)), last_chunk_(now) {}

void SseReader::on_chunk(std::string_view bytes, Clock::time_point now) {
  if (bytes.empty()) return;
  last_chunk_ = now;
  decode_onto(undecoded_, bytes, text_);
}

void SseReader::on_end() {
  if (ended_) return;
  ended_ = true;
  if (!undecoded_.empty()) text_ += text::utf8_lossy(undecoded_);
  undecoded_.clear();
}

std::optional<SseEvent> SseReader::next_line_event() {
  while (true) {
    // After "a\r" the next chunk may start with "\n"; unskipped, that line feed would read as a
    // blank line and dispatch too early.
    if (carriage_return_ && pos_ < text_.size()) {
      carriage_return_ = false;
      if (text_[pos_] == '\n') ++pos_;
    }
    // Two memchr calls beat find_first_of's per-character set test.
    const char* begin = text_.data() + pos_;
    const std::size_t left = text_.size() - pos_;
    const void* lf = std::memchr(begin, '\n', left);
    const std::size_t lf_at = lf ? static_cast<const char*>(lf) - begin : left;
    const void* cr = std::memchr(begin, '\r', lf_at);
    const std::size_t end_at = cr ? static_cast<const char*>(cr) - begin : lf_at;
    const std::size_t end = end_at == left ? std::string::npos : pos_ + end_at;
    if (end == std::string::npos) {
      // The consumed text is erased once here; doing it after each line would move the rest of the
      // buffer each time.
      text_.erase(0, pos_);
      pos_ = 0;
      return std::nullopt;
    }
    const std::string_view line(text_.data() + pos_, end - pos_);
    if (text_[end] == '\n') {
      pos_ = end + 1;
    } else if (end + 1 == text_.size()) {
      pos_ = end + 1;
      carriage_return_ = true;  // a line feed in the next chunk belongs to it
    } else {
      pos_ = end + (text_[end + 1] == '\n' ? 2 : 1);
    }
    // Counts the bytes of the lines since the last blank one, so that read() bounds a whole event
    // and not just one line.
    pending_bytes_ = line.empty() ? 0 : pending_bytes_ + line.size();
    if (auto event = builder_.parse_line(line)) return event;
  }
}

SseRead SseReader::read() {
  if (token_.is_cancelled()) return aborted();
  if (drained_) return SseEnd{};
  if (auto event = next_line_event()) return std::move(*event);
  if (!ended_) {
    if (pending_bytes_ + text_.size() - pos_ > kMaxPendingBytes) {
      return AiError::sse("event stream line or event longer than 16 MiB");
    }
    return SseNeedMore{};
  }
  drained_ = true;
  if (pos_ < text_.size()) {
    const std::string last = text_.substr(pos_);
    text_.clear();
    pos_ = 0;
    if (auto event = builder_.parse_line(last)) {
      drained_ = false;  // the next read dispatches what is left
      return std::move(*event);
    }
  }
  if (auto event = builder_.dispatch()) return std::move(*event);
  return SseEnd{};
}

AiError SseReader::read_failure(const http::TransferError& failure) const {
  if (token_.is_cancelled()) return aborted();
  std::string message = "error reading sse body: " + failure.summary;
  if (!failure.detail.empty() && failure.detail != failure.summary) {
    message += " (caused by: " + failure.detail + ")";
  }
  return AiError::sse(std::move(message));
}

std::optional<SseReader::Clock::time_point> SseReader::idle_deadline() const {
  if (!idle_limit_) return std::nullopt;
  // The room left before the clock's maximum is compared first, since adding a larger limit to
  // last_chunk_ would overflow.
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
