#pragma once
// Finds, in the bytes of a JSON string, those that need more than a copy: a
// control character, a quote, a backslash or a byte of 0x80 or above. The
// reader and the writer both jump from one such byte straight to the next.
//
// Sixteen bytes at a time with SSE2, which every x86-64 machine has; eight
// at a time elsewhere, and through the last bytes of a text too short for a
// window. QEL_JSON_SCALAR_SCAN looks at one byte at a time instead: the
// baseline the scan benchmark compares with.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) && !defined(QEL_JSON_SCALAR_SCAN)
#define QEL_JSON_SCAN_WINDOWS 1
#include <emmintrin.h>
#endif

namespace qel::json::detail {

inline bool needs_care(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
}

// The top bit of each byte of `word` that needs care, and of no other byte:
// every byte is tested on its own, without carries between bytes, so the
// lowest bit set is the first such byte whichever bytes come before it.
inline uint64_t care_bits(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = kOnes * 0x80;
  constexpr uint64_t kLow = kOnes * 0x7F;
  const uint64_t low = word & kLow;
  // The low seven bits plus 0x60 reach the top bit when they are 0x20 or more.
  const uint64_t below_space = ~(low + kOnes * 0x60);
  const auto equal = [&](uint64_t ones) {
    const uint64_t apart = word ^ ones;
    return ~(((apart & kLow) + kLow) | apart);
  };
  return (word | below_space | equal(kOnes * '"') | equal(kOnes * '\\')) & kHigh;
}

// Walks one text from byte to byte that needs care. Each window of sixteen
// is tested once: what it flagged is kept and handed out in turn, so that a
// string dense with such bytes, or the next string of the same text, costs
// no second test.
class CareBytes {
 public:
  explicit CareBytes(std::string_view text) : text_(text) {}

  // The first position from `at` on whose byte needs care, or text.size()
  // when none does. Positions asked for may go forward or back.
  std::size_t next(std::size_t at) {
#if defined(QEL_JSON_SCAN_WINDOWS)
    if (at - window_ < 16) {  // within the kept window
      const uint32_t left = flagged_ >> (at - window_);
      if (left != 0) return at + static_cast<std::size_t>(std::countr_zero(left));
      at = window_ + 16;
    }
#endif
    return first_unseen(at);
  }

  // As next, from a position past the kept window, or before any was kept.
  // Kept out of line, so that the step through a kept window stays small
  // where it is called.
  [[gnu::noinline]] std::size_t first_unseen(std::size_t at) {
    const std::size_t size = text_.size();
    if (at >= size) return size;
#if defined(QEL_JSON_SCAN_WINDOWS)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (at + 16 <= size) {
      // As signed bytes, those of 0x80 and above are below the space too, so
      // one comparison finds them with the control characters.
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + at));
      const __m128i care = _mm_or_si128(
          _mm_cmplt_epi8(bytes, space),
          _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
      window_ = at;
      flagged_ = static_cast<uint32_t>(_mm_movemask_epi8(care));
      if (flagged_ != 0) return at + static_cast<std::size_t>(std::countr_zero(flagged_));
      at += 16;
    }
#endif
#if defined(QEL_JSON_SCALAR_SCAN)
    for (; at < size; ++at) {
      if (needs_care(static_cast<unsigned char>(text_[at]))) return at;
    }
    return at;
#else
    // Eight bytes at a time, and the last eight or fewer as one word.
    while (size - at > 8) {
      if (const uint64_t bits = care_bits(word_at(at))) return at + first_byte(bits);
      at += 8;
    }
    if (at == size) return size;  // the words took all
    uint64_t bits;
    if (size >= 8) {
      // The last eight bytes, those before `at` left out.
      const std::size_t from = size - 8;
      bits = care_bits(word_at(from)) >> ((at - from) * 8);
    } else {
      // A text shorter than a word: its bytes gathered into one, the empty
      // places after them left out.
      const std::size_t left = size - at;
      bits = care_bits(short_word(at, left)) & ((uint64_t{1} << (left * 8)) - 1);
    }
    return bits != 0 ? at + first_byte(bits) : size;
#endif
  }

 private:
#if !defined(QEL_JSON_SCALAR_SCAN)
  // Bytes from `at` as a number whose lowest byte is the first of them, on
  // any machine.
  template <class Word>
  Word word_at(std::size_t at) const {
    Word word;
    std::memcpy(&word, text_.data() + at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
      if constexpr (sizeof word == 8) word = __builtin_bswap64(word);
      if constexpr (sizeof word == 4) word = __builtin_bswap32(word);
    }
    return word;
  }
  uint64_t word_at(std::size_t at) const {
    return word_at<uint64_t>(at);
  }

  // The `left` bytes from `at`, fewer than eight, in the low places of a
  // word: two loads that may overlap, or three single bytes.
  uint64_t short_word(std::size_t at, std::size_t left) const {
    if (left >= 4) {
      return word_at<uint32_t>(at) |
             (uint64_t{word_at<uint32_t>(at + left - 4)} << ((left - 4) * 8));
    }
    const auto byte = [&](std::size_t k) {
      return uint64_t{static_cast<unsigned char>(text_[at + k])} << (k * 8);
    };
    return byte(0) | byte(left / 2) | byte(left - 1);
  }

  static std::size_t first_byte(uint64_t bits) {
    return static_cast<std::size_t>(std::countr_zero(bits)) / 8;
  }
#endif

  std::string_view text_;
#if defined(QEL_JSON_SCAN_WINDOWS)
  // Sixteen before position 0 to start with: no position lies in it.
  std::size_t window_ = static_cast<std::size_t>(-16);
  uint32_t flagged_ = 0;  // bit i: byte window_ + i needs care
#endif
};

}  // namespace qel::json::detail
