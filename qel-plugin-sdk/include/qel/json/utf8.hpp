#pragma once
// UTF-8 repair shared by the JSON writer and the host-boundary copies: each
// maximal ill-formed subpart (Unicode's recommended practice, as WHATWG
// decoders do) becomes exactly one U+FFFD. Written by hand because utf8proc
// flags bad input without saying how long the bad subpart is.
#include <cstddef>
#include <string>
#include <string_view>

namespace qel::json {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Utf8Step {
  std::size_t length;  // bytes of the sequence, or of the ill-formed subpart
  bool well_formed;
};

// `at` indexes a byte of 0x80 or above.
[[nodiscard]] Utf8Step utf8_step(std::string_view text, std::size_t at);

// A copy of `bytes` with every ill-formed subpart replaced; well-formed
// input comes back byte for byte.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of the scalar value `cp` (below 0x110000, not a
// surrogate; the caller has checked).
void append_utf8(std::string& out, char32_t cp);

// The length of the longest prefix of `text` of at most `limit` bytes that
// does not end inside a multi-byte sequence (a cut to send a text in pieces).
[[nodiscard]] std::size_t utf8_prefix_length(std::string_view text, std::size_t limit);

}  // namespace qel::json
