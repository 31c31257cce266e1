#include "frames.hpp"

namespace qel::codemode::wire {

namespace {

uint32_t read_header(const char* header) {
  uint32_t length = 0;
  for (size_t i = 0; i < kHeaderBytes; ++i) {
    length |= uint32_t{static_cast<unsigned char>(header[i])} << (8 * i);
  }
  return length;
}

}  // namespace

void write_header(char* header, uint32_t length) {
  for (size_t i = 0; i < kHeaderBytes; ++i) header[i] = static_cast<char>(length >> (8 * i));
}

std::string encode_frame(const json::Value& message) {
  std::string text = json::write(message);
  std::string frame(kHeaderBytes, '\0');
  write_header(frame.data(), static_cast<uint32_t>(text.size()));
  frame += text;
  return frame;
}

Result<std::optional<json::Value>> FrameReader::next() {
  const size_t held = pending_.size() - offset_;
  if (held < kHeaderBytes) return std::optional<json::Value>();
  const uint32_t length = read_header(pending_.data() + offset_);
  if (length > kMaxFrameBytes) return fail("engine message exceeds 48 MiB");
  if (held < kHeaderBytes + length) return std::optional<json::Value>();
  auto parsed = json::parse(std::string_view(pending_).substr(offset_ + kHeaderBytes, length));
  offset_ += kHeaderBytes + length;
  if (offset_ == pending_.size()) {
    pending_.clear();
    offset_ = 0;
  }
  if (!parsed || !parsed->is_object()) return fail("engine message is not a JSON object");
  return std::optional<json::Value>(std::move(*parsed));
}

}  // namespace qel::codemode::wire
