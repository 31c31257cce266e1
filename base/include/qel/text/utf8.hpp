#pragma once
// UTF-8 stepping, decoding, validation, counting, cutting and repair, one
// helper for each job.
//
// Repair (the JSON writer, the host-boundary copies): each maximal
// ill-formed subpart (Unicode's recommended practice, as WHATWG decoders do)
// becomes exactly one U+FFFD. Written by hand because utf8proc flags bad
// input without saying how long the bad subpart is.
//
// Counting and cutting go by the bytes that do not continue a multi-byte
// sequence: on well-formed text these are its scalar values, and they need
// no decoding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace qel::text {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Utf8Step {
  std::size_t length;  // bytes of the sequence, or of the ill-formed subpart
  bool well_formed;
};

// utf8_step in full, out of line: utf8_step hands it every sequence but a
// well-formed one of two bytes.
[[nodiscard]] Utf8Step utf8_step_in_full(std::string_view text, std::size_t at);

// `at` indexes a byte of 0x80 or above. Two-byte sequences, the most common
// outside ASCII, are told here without a call.
[[nodiscard]] inline Utf8Step utf8_step(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead >= 0xC2 && lead <= 0xDF && at + 1 < text.size() &&
      (static_cast<unsigned char>(text[at + 1]) & 0xC0) == 0x80) {
    return {2, true};
  }
  return utf8_step_in_full(text, at);
}

// Where the first byte of 0x80 or above at or after `from` is, or
// text.size() when there is none. Most text is ASCII: it is looked at eight
// bytes at a time, and a short tail through the text's last eight bytes.
[[nodiscard]] inline std::size_t ascii_prefix_length(std::string_view text, std::size_t from = 0) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t at = from;
  uint64_t word;
  while (at + 8 <= text.size()) {
    std::memcpy(&word, text.data() + at, 8);
    if (word & kHighBits) break;
    at += 8;
  }
  if (at + 8 > text.size() && at < text.size() && text.size() >= 8) {
    std::memcpy(&word, text.data() + text.size() - 8, 8);
    if (!(word & kHighBits)) return text.size();
  }
  while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
  return at;
}

// The character at `at` (below text.size()). An ill-formed subpart reads as
// U+FFFD with the subpart's length; callers that take bad input a byte at a
// time step one byte instead.
struct Scalar {
  char32_t value;
  std::size_t length;
  bool well_formed;
};

// Inline, since the loops that call it see mostly ASCII.
[[nodiscard]] inline Scalar decode_scalar(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  const Utf8Step step = utf8_step(text, at);
  if (!step.well_formed) return {0xFFFD, step.length, false};
  char32_t value = lead & (0xFF >> (step.length + 1));
  for (std::size_t k = 1; k < step.length; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  }
  return {value, step.length, true};
}

// The same for the readers that take an ill-formed subpart a byte at a
// time and want a signed value to test: -1 for an ill-formed byte, whose
// length is then 1.
struct CodePoint {
  int32_t value;
  std::size_t length;
};

[[nodiscard]] inline CodePoint code_point_at(std::string_view text, std::size_t at) {
  const Scalar c = decode_scalar(text, at);
  if (!c.well_formed) return {-1, 1};
  return {static_cast<int32_t>(c.value), c.length};
}

struct IllFormed {
  std::size_t offset;
  std::size_t length;
};

// The first ill-formed subpart at or after `from`, or nothing when the rest
// of the text is well formed.
[[nodiscard]] std::optional<IllFormed> first_ill_formed(std::string_view text,
                                                        std::size_t from = 0);

// A copy of `bytes` with every ill-formed subpart replaced; well-formed
// input comes back byte for byte.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of the scalar value `cp` (below 0x110000, not a
// surrogate; the caller has checked).
void append_utf8(std::string& out, char32_t cp);

// The length of the longest prefix of `text` of at most `limit` bytes that
// does not end inside a multi-byte sequence (a cut to send a text in pieces).
[[nodiscard]] std::size_t utf8_prefix_length(std::string_view text, std::size_t limit);

// Whether the byte is one of a multi-byte sequence's trailing bytes.
[[nodiscard]] constexpr bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Whether a cut at byte `at` (at most text.size()) leaves every sequence
// whole: either end of the text, or a byte that is no continuation byte.
[[nodiscard]] bool is_scalar_boundary(std::string_view text, std::size_t at);

// The number of scalar values (the bytes that are no continuation byte).
[[nodiscard]] std::size_t scalar_count(std::string_view text);

// The byte length of the first `count` scalar values: the whole text when it
// has no more than `count`.
[[nodiscard]] std::size_t scalar_prefix_length(std::string_view text, std::size_t count);

// The byte length of the character that starts at `at` (below text.size()):
// its byte and the continuation bytes after it.
[[nodiscard]] std::size_t scalar_length_at(std::string_view text, std::size_t at);

// Where the character that ends just before `end` starts: the nearest byte
// before `end` that is no continuation byte, looking back four bytes at
// the most (the fourth when all four continue); `end` itself when it is 0.
[[nodiscard]] std::size_t scalar_start_before(std::string_view text, std::size_t end);

}  // namespace qel::text
