/*
 * Lowercases UTF-8 text one code point at a time, independent of locale and context.
 */
#include "qel/text/unicode_case.hpp"

#include <utf8proc.h>

#include "qel/text/utf8.hpp"

namespace qel::text {

void append_lowercase(std::string& out, char32_t cp) {
  // U+0130 becomes two code points, i and U+0307, which the single result of utf8proc_tolower
  // cannot express.
  if (cp == 0x130) {
    out += "i\xCC\x87";
    return;
  }
  append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
}

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = code_point_at(text, at);
    if (c.value < 0) {
      out.push_back(text[at]);
    } else {
      append_lowercase(out, static_cast<char32_t>(c.value));
    }
    at += c.length;
  }
  return out;
}

}  // namespace qel::text
