#pragma once
// The Unicode White_Space property and trimming by it.
#include <string_view>

namespace qel::text {

bool is_unicode_white_space(char32_t c);

// Trims Unicode White_Space from both ends. An ill-formed byte is not white
// space. The view points into `text`.
std::string_view trim_unicode_whitespace(std::string_view text);
// True for the empty text and a text of White_Space only.
bool is_blank(std::string_view text);

}  // namespace qel::text
