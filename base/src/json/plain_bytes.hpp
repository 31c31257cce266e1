#pragma once
// Eight bytes at a time over the bytes a JSON string holds as they are: the
// reader and the writer both skip such runs this way.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::json::detail {

// Whether any of the eight bytes needs more than a copy: a control
// character, a quote, a backslash or a byte of 0x80 or above. A word with
// one of them may flag bytes after it too, which only costs a slower look.
inline bool needs_care(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return ((word & kHigh) | below_space | has_zero(word ^ (kOnes * '"')) |
          has_zero(word ^ (kOnes * '\\'))) != 0;
}

// The first position from `at` on whose word of eight needs care, or the
// last position from which fewer than eight bytes are left: the bytes
// before it are printable ASCII other than a quote or a backslash.
inline std::size_t skip_plain_words(std::string_view text, std::size_t at) {
#if defined(__SSE2__)
  // Sixteen at a time: as signed bytes, those of 0x80 and above are below
  // the space too, so one comparison finds them with the control characters.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (at + 16 <= text.size()) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const __m128i care =
        _mm_or_si128(_mm_cmplt_epi8(bytes, space),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (_mm_movemask_epi8(care) != 0) break;
    at += 16;
  }
#endif
  while (at + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if (needs_care(word)) break;
    at += 8;
  }
  return at;
}

}  // namespace qel::json::detail
