/*
 * Turns values into frames and arriving bytes back into frames. A reader's owner calls add() with
 * what it received and then next() until that answers none. next() only moves offset_ past a
 * frame; the bytes are dropped by the following add(), which is why a text handed out by parts
 * stays readable until then.
 */
#include "frames.hpp"

namespace qel::codemode::wire {

namespace {

// Lowest byte first: 2C 01 00 00 is 44 + 256 = 300. The cast to unsigned char keeps a byte of 0x80
// or more from being read as negative.
uint32_t read_length(const char* header) {
  uint32_t length = 0;
  for (size_t i = 0; i < 4; ++i) {
    length |= uint32_t{static_cast<unsigned char>(header[i])} << (8 * i);
  }
  return length;
}

}  // namespace

void write_header(char* header, FrameKind kind, uint32_t length) {
  for (size_t i = 0; i < 4; ++i) header[i] = static_cast<char>(length >> (8 * i));
  header[4] = static_cast<char>(kind);
}

// The text is written first because the header carries its length.
std::string encode_frame(FrameKind kind, const json::Value& value) {
  std::string text = json::write(value);
  std::string frame(kHeaderBytes, '\0');
  write_header(frame.data(), kind, static_cast<uint32_t>(text.size()));
  frame += text;
  return frame;
}

// Null for a kind this reader does not take, which next() turns into an error.
const FrameLimit* FrameReader::limit_of(char kind) const {
  for (const FrameLimit& limit : limits_) {
    if (static_cast<char>(limit.kind) == kind) return &limit;
  }
  return nullptr;
}

// Raises the limit in this reader's own copy, and adds up over repeated calls. A kind it does not
// take is left alone.
void FrameReader::allow_more(FrameKind kind, size_t bytes) {
  for (FrameLimit& limit : limits_) {
    if (limit.kind == kind) limit.bytes += bytes;
  }
}

// Drops the consumed bytes; a buffer grown for a large frame is given back
// once that frame is gone.
void FrameReader::compact() {
  if (offset_ == 0) return;
  const size_t held = pending_.size() - offset_;
  // Erasing would keep the large capacity, so a small remainder (at most 64 KiB) moves to a fresh
  // buffer once the old one exceeds 128 KiB.
  if (pending_.capacity() > 2 * kReadBytes && held <= kReadBytes) {
    std::string smaller;
    smaller.reserve(kReadBytes + kHeaderBytes);
    smaller.append(pending_, offset_, held);
    pending_.swap(smaller);
  } else {
    pending_.erase(0, offset_);
  }
  offset_ = 0;
}

void FrameReader::add(std::string_view bytes) {
  // Must come first: it brings the next header to index 0, where the code below reads it.
  compact();
  // A frame whose header is here is given its whole room at once (its
  // length was checked against its kind by next()), so the buffer never
  // grows past it and one read by doubling.
  if (pending_.size() >= kHeaderBytes) {
    const size_t whole = kHeaderBytes + read_length(pending_.data());
    // A header with an unknown kind or too great a length reserves nothing; next() refuses it.
    if (const FrameLimit* limit = limit_of(pending_[4]); limit != nullptr &&
                                                         whole - kHeaderBytes <= limit->bytes &&
                                                         pending_.capacity() < whole + kReadBytes) {
      pending_.reserve(whole + kReadBytes);
    }
  }
  pending_.append(bytes);
}

Result<std::optional<Frame>> FrameReader::next() {
  const size_t held = pending_.size() - offset_;
  if (held < kHeaderBytes) return std::optional<Frame>();
  const char* header = pending_.data() + offset_;
  const uint32_t length = read_length(header);
  const FrameLimit* limit = limit_of(header[4]);
  // Both refusals need only the header, so an oversized frame fails before its text arrives.
  // offset_ stays put, and asking again gives the same error.
  if (limit == nullptr) return fail("unknown frame kind");
  if (length > limit->bytes) return fail("frame exceeds its kind's size");
  // A length of 300 waits until 305 bytes are held.
  if (held < kHeaderBytes + length) return std::optional<Frame>();
  const std::string_view text = std::string_view(pending_).substr(offset_ + kHeaderBytes, length);
  if (limit->read_by_parts) {
    offset_ += kHeaderBytes + length;
    return std::optional<Frame>(Frame{limit->kind, nullptr, text});
  }
  json::ReadOptions options;
  options.max_depth = limit->depth;
  options.max_values = limit->values;
  auto parsed = json::parse(text, options);
  // Moves on even when parsing failed, so the bad frame is not read twice.
  offset_ += kHeaderBytes + length;
  if (!parsed) return fail("frame is not JSON within its kind's limits");
  return std::optional<Frame>(Frame{limit->kind, std::move(*parsed), {}});
}

}  // namespace qel::codemode::wire
