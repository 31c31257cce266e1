#pragma once
// The event splitter of a streamed generate answer: body bytes in, one JSON
// value per usable "data:" line out. Lenient by design: it skips whatever it
// cannot use, and fails only on a line or event too long to hold.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/http/sse.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"
#include "qel/text/utf8_pieces.hpp"

namespace qel::providers::antigravity {

// A streaming text decoder after the Encoding Standard's decode algorithm:
// a byte-order mark at the very start of the input selects UTF-8, UTF-16LE
// or UTF-16BE and is dropped; without one the input is UTF-8. Malformed
// input becomes U+FFFD; a sequence cut at the end of a piece is carried to
// the next. Written by hand because iconv cannot sniff a mark that is split
// across pieces, nor carry a partial sequence the way the standard says.
class StreamingDecoder {
 public:
  // Appends the decoded text of `bytes` to `out` (UTF-8).
  void decode(std::string_view bytes, std::string& out);
  // The input is complete: held bytes of a mark that never completed are
  // decoded as UTF-8, and a sequence still open becomes U+FFFD.
  void finish(std::string& out);
  // Whether the input is known to be UTF-8 and no sequence is open, so that
  // ASCII bytes decode to themselves.
  [[nodiscard]] bool between_utf8_characters() const {
    return encoding_ == Encoding::Utf8 && !utf8_.holding();
  }

 private:
  enum class Encoding : uint8_t { Sniffing, Utf8, Utf16Le, Utf16Be };

  void decode_utf16(std::string_view bytes, std::string& out);

  Encoding encoding_ = Encoding::Sniffing;
  std::string mark_;  // the bytes seen while they may still start a mark
  // UTF-8 state: the start of a sequence the last piece cut off.
  text::Utf8PieceRepair utf8_;
  // UTF-16 state.
  std::optional<uint8_t> lead_byte_;
  std::optional<uint16_t> lead_surrogate_;
};

// Decodes a whole body at once (a failure body): mark sniffing as above,
// malformed input as U+FFFD, an unfinished sequence at the end as U+FFFD.
std::string decode_body_text(std::string_view bytes);

// The decoder, the shared splitter framing the decoded text, and the event
// being walked line by line.
class SseBuffer {
 public:
  // Decodes a body piece and hands it to the splitter, every CR LF pair
  // inside the piece turned into LF.
  void push(std::string_view bytes);
  // No line or event may grow past this while it waits for its end.
  static constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;

  // The text of the next "data:" line that may hold a value (trimmed, not
  // empty, not "[DONE]"), valid until the next call; none when more bytes
  // are needed or, with `stream_ended`, when the body is exhausted. Fails,
  // and keeps failing, once a line or event passes kMaxPendingBytes.
  Result<std::optional<std::string_view>> next_data(bool stream_ended);
  // The next usable value read from such a line: its "response" when that
  // is an object or array, else the whole value; lines that do not parse
  // are skipped. None also after a failure of next_data.
  std::optional<json::Value> next(bool stream_ended);

 private:
  static http::SseSplitter new_splitter();

  http::SseSplitter splitter_ = new_splitter();
  std::optional<http::SseEvent> pending_;
  std::size_t cursor_ = 0;  // the next line of the pending event
  StreamingDecoder decoder_;
  std::string piece_;  // reused decode buffer
};

// A chunk's "response" when that is an object or array, else the chunk.
json::Value unwrap_response(json::Value chunk);

}  // namespace qel::providers::antigravity
