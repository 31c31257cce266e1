#include "antigravity/sse.hpp"

#include "antigravity/json.hpp"
#include "qel/json/member.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/value.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/utf8_pieces.hpp"

namespace qel::providers::antigravity {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

constexpr uint32_t kReplacement = 0xFFFD;

// Whether the bytes may still grow into one of the three marks.
bool mark_prefix(std::string_view bytes) {
  if (bytes.size() < kUtf8Mark.size() && kUtf8Mark.substr(0, bytes.size()) == bytes) return true;
  return bytes == "\xFE" || bytes == "\xFF";
}

}  // namespace

void StreamingDecoder::decode(std::string_view bytes, std::string& out) {
  if (encoding_ == Encoding::Sniffing) {
    // Sniff on the held bytes and as many new ones as a mark needs.
    std::size_t taken = 0;
    while (taken < bytes.size() && mark_prefix(mark_)) {
      mark_.push_back(bytes[taken++]);
      if (mark_ == kUtf8Mark) {
        encoding_ = Encoding::Utf8;
        mark_.clear();
        break;
      }
      if (mark_.size() >= 2 && (mark_.starts_with("\xFF\xFE") || mark_.starts_with("\xFE\xFF"))) {
        encoding_ = mark_[0] == '\xFF' ? Encoding::Utf16Le : Encoding::Utf16Be;
        mark_.clear();
        break;
      }
    }
    if (encoding_ == Encoding::Sniffing) {
      if (mark_prefix(mark_)) return;  // every byte so far may start a mark
      encoding_ = Encoding::Utf8;
      std::string held = std::move(mark_);
      mark_.clear();
      utf8_.feed(held, out);
    }
    bytes.remove_prefix(taken);
  }
  if (encoding_ == Encoding::Utf8) {
    utf8_.feed(bytes, out);
  } else {
    decode_utf16(bytes, out);
  }
}

void StreamingDecoder::finish(std::string& out) {
  if (encoding_ == Encoding::Sniffing) {
    encoding_ = Encoding::Utf8;
    std::string held = std::move(mark_);
    mark_.clear();
    utf8_.feed(held, out);
  }
  if (utf8_.holding() || lead_byte_ || lead_surrogate_) text::append_utf8(out, kReplacement);
  utf8_.clear();
  lead_byte_.reset();
  lead_surrogate_.reset();
}

void StreamingDecoder::decode_utf16(std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    if (!lead_byte_) {
      lead_byte_ = byte;
      continue;
    }
    const uint16_t unit = encoding_ == Encoding::Utf16Le
                              ? static_cast<uint16_t>((byte << 8) | *lead_byte_)
                              : static_cast<uint16_t>((*lead_byte_ << 8) | byte);
    lead_byte_.reset();
    if (lead_surrogate_) {
      const uint16_t lead = *lead_surrogate_;
      lead_surrogate_.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((lead - 0xD800u) << 10) + (unit - 0xDC00u));
        continue;
      }
      // The unit is read again on its own after the replacement.
      text::append_utf8(out, kReplacement);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      text::append_utf8(out, kReplacement);
    } else {
      text::append_utf8(out, unit);
    }
  }
}

std::string decode_body_text(std::string_view bytes) {
  StreamingDecoder decoder;
  std::string text;
  text.reserve(bytes.size());
  decoder.decode(bytes, text);
  decoder.finish(text);
  return text;
}

http::SseSplitter SseBuffer::new_splitter() {
  // The decoder has already dropped the mark and replaced what was
  // ill-formed; lines end at LF alone, so a lone CR stays text.
  http::SseOptions options;
  options.invalid_utf8 = http::SseOptions::InvalidUtf8::Replace;
  options.byte_order_mark = http::SseOptions::ByteOrderMark::Keep;
  options.line_ends = http::SseOptions::LineEnds::LineFeed;
  options.keep_lines = true;
  options.max_pending = kMaxPendingBytes;
  return http::SseSplitter(options);
}

void SseBuffer::push(std::string_view bytes) {
  // ASCII after a whole character decodes to itself: no copy is needed.
  std::string_view piece = bytes;
  if (!decoder_.between_utf8_characters() || text::ascii_prefix_length(bytes) != bytes.size()) {
    piece_.clear();
    decoder_.decode(bytes, piece_);
    piece = piece_;
  }
  // CR LF pairs are joined within this piece only: a pair cut between two
  // pieces keeps its CR.
  std::size_t from = 0;
  while (true) {
    const std::size_t cr = piece.find("\r\n", from);
    if (cr == std::string_view::npos) {
      splitter_.feed(piece.substr(from));
      return;
    }
    splitter_.feed(piece.substr(from, cr - from));
    from = cr + 1;  // the LF starts the next part
  }
}

Result<std::optional<std::string_view>> SseBuffer::next_data(bool stream_ended) {
  while (true) {
    if (pending_) {
      const std::vector<std::string>& lines = pending_->lines;
      while (cursor_ < lines.size()) {
        const std::string_view line = lines[cursor_++];
        if (!line.starts_with("data:")) continue;
        const std::string_view value = trim_ecma_whitespace(line.substr(5));
        if (value.empty() || value == "[DONE]") continue;
        return std::optional<std::string_view>(value);
      }
      pending_.reset();
      cursor_ = 0;
    }
    if (stream_ended) splitter_.finish();
    // Only the limit can fail this splitter: the text is decoded already.
    auto event = splitter_.next();
    if (!event) return fail("event stream line or event longer than 16 MiB");
    if (!*event) return std::optional<std::string_view>();
    pending_ = std::move(**event);
    cursor_ = 0;
  }
}

std::optional<json::Value> SseBuffer::next(bool stream_ended) {
  while (true) {
    const auto data = next_data(stream_ended);
    if (!data || !*data) return std::nullopt;
    auto parsed = json::parse(**data);
    if (!parsed) continue;
    return unwrap_response(std::move(*parsed));
  }
}

json::Value unwrap_response(json::Value chunk) {
  json::Value* inner = json::find_member(chunk, "response");
  if (inner != nullptr && (inner->is_object() || inner->is_array())) return std::move(*inner);
  return chunk;
}

}  // namespace qel::providers::antigravity
