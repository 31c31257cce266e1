#pragma once
// Walks UTF-8 the way Unicode's "maximal subpart" practice asks, so that a
// writer can replace each ill-formed subsequence by exactly one U+FFFD.
// utf8proc flags bad input but does not say how long the bad subpart is.
#include <cstddef>
#include <string_view>

namespace qel::json::writing {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Utf8Step {
  std::size_t length;  // bytes of the sequence, or of the ill-formed subpart
  bool well_formed;
};

// `at` indexes a byte of 0x80 or above.
Utf8Step utf8_step(std::string_view text, std::size_t at);

}  // namespace qel::json::writing
