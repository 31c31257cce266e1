// Unicode White_Space trimming. utf8proc has no White_Space property, but
// White_Space is exactly the separators (Zs, Zl, Zp) plus the controls
// U+0009-U+000D and U+0085.
#include <utf8proc.h>

#include "qel/sdk/boundary.hpp"

namespace qel::sdk {

namespace {

bool is_white_space(utf8proc_int32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

}  // namespace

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
    if (cp < 0 || !is_white_space(cp)) {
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

}  // namespace qel::sdk
