// Lossy UTF-8 repair. Written by hand because utf8proc reports an ill-formed
// sequence without its length, and the replacement must cover exactly each
// maximal ill-formed subpart (one U+FFFD each, as WHATWG decoders do).
#include <cstdint>

#include "qel/sdk/boundary.hpp"

namespace qel::sdk {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadByte {
  int continuations = -1;  // -1: never starts a sequence
  uint8_t first_low = 0x80;
  uint8_t first_high = 0xBF;
};

LeadByte classify(uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0xA0, 0xBF};  // no overlong forms
  if (byte == 0xED) return {2, 0x80, 0x9F};  // no surrogates
  if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
  if (byte == 0xF0) return {3, 0x90, 0xBF};  // no overlong forms
  if (byte == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
  return {};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto byte_at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t lead = byte_at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    const LeadByte shape = classify(lead);
    if (shape.continuations < 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t end = i + 1;
    int seen = 0;
    uint8_t low = shape.first_low;
    uint8_t high = shape.first_high;
    while (seen < shape.continuations && end < bytes.size() && byte_at(end) >= low &&
           byte_at(end) <= high) {
      ++end;
      ++seen;
      low = 0x80;
      high = 0xBF;
    }
    if (seen == shape.continuations) {
      out.append(bytes.substr(i, end - i));
    } else {
      // The byte that broke the sequence is read again as a new start.
      out.append(kReplacement);
    }
    i = end;
  }
  return out;
}

}  // namespace qel::sdk
