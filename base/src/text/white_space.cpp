// Unicode White_Space trimming.
#include "qel/text/white_space.hpp"

#include <algorithm>

#include "qel/text/utf8.hpp"

namespace qel::text {

// utf8proc has no White_Space lookup; the property is this fixed list.
bool is_unicode_white_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Scalar c = decode_scalar(text, at);
    // An ill-formed byte is not white space, and is taken on its own.
    const std::size_t width = c.well_formed ? c.length : 1;
    if (!c.well_formed || !is_unicode_white_space(c.value)) {
      begin = std::min(begin, at);
      end = at + width;
    }
    at += width;
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  return trim_unicode_whitespace(text).empty();
}

}  // namespace qel::text
