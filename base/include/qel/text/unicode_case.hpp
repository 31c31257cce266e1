#pragma once
// Unicode lowercasing one code point at a time, as the keyword and argument
// readers compare words: each code point takes utf8proc's simple lowercase
// mapping, except U+0130 (capital I with a dot), the one letter whose full
// lowercase form is two code points, "i" and U+0307. Rules that look at
// neighbouring letters (a word-final sigma) are the caller's.
#include <string>
#include <string_view>

namespace qel::text {

// Appends the lowercase form of the scalar value `cp` (the caller has
// checked it is one).
void append_lowercase(std::string& out, char32_t cp);

// The lowercase form of `text`; an ill-formed byte is copied as it is.
[[nodiscard]] std::string unicode_lowercase(std::string_view text);

}  // namespace qel::text
