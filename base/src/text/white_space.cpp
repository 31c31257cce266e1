// Unicode White_Space trimming.
#include "qel/text/white_space.hpp"

#include <utf8proc.h>

namespace qel::text {

// utf8proc has no White_Space lookup; the property is this fixed list.
bool is_unicode_white_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t begin = -1;
  utf8proc_ssize_t end = 0;
  utf8proc_ssize_t at = 0;
  while (at < size) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t width = utf8proc_iterate(bytes + at, size - at, &cp);
    if (width <= 0) {
      width = 1;  // an ill-formed byte is not white space
      cp = -1;
    }
    if (cp < 0 || !is_unicode_white_space(static_cast<char32_t>(cp))) {
      if (begin < 0) begin = at;
      end = at + width;
    }
    at += width;
  }
  if (begin < 0) return text.substr(0, 0);
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

bool is_blank(std::string_view text) {
  return trim_unicode_whitespace(text).empty();
}

}  // namespace qel::text
