// Unicode White_Space trimming.
#include "qel/text/white_space.hpp"

#include "qel/text/utf8.hpp"

namespace qel::text {

// utf8proc has no White_Space lookup; the property is this fixed list.
bool is_unicode_white_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Whether a white-space scalar ends exactly at `end`: its bytes one
// well-formed sequence. A byte left over from an ill-formed one is taken on
// its own, as reading from the front takes it, and is not white space.
bool white_space_ends_at(std::string_view text, std::size_t end) {
  const std::size_t start = scalar_start_before(text, end);
  const Scalar c = decode_scalar(text, start);
  return c.well_formed && start + c.length == end && is_unicode_white_space(c.value);
}

}  // namespace

// Only the ends are read, so that trimming a large message costs nothing in
// its size: every byte that is no continuation byte starts a scalar when read
// from the front, so the last scalar is found by looking back from the end.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Scalar c = decode_scalar(text, begin);
    if (!c.well_formed || !is_unicode_white_space(c.value)) break;
    begin += c.length;
  }
  if (begin == text.size()) return text.substr(0, 0);
  std::size_t end = text.size();
  while (white_space_ends_at(text, end)) end = scalar_start_before(text, end);
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  return trim_unicode_whitespace(text).empty();
}

}  // namespace qel::text
