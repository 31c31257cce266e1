#pragma once
// Text conventions shared by the matching view, the passes and the report:
// UTF-8 characters, Unicode White_Space, lines between line feeds.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qel/text/utf8.hpp"

namespace qel::edit {

// Decodes the character at `pos` and advances past it; a malformed byte
// reads as U+FFFD and advances by one.
char32_t next_char(std::string_view text, std::size_t& pos);
std::vector<char32_t> decode_chars(std::string_view text);
void append_utf8(std::string& out, char32_t c);
bool is_ascii(std::string_view text);

// Whether NFKC leaves the character alone wherever it stands: no
// decomposition, no combining class, no part in any composition.
bool nfkc_inert(char32_t c);

// Unicode NFKC; a text utf8proc cannot read comes back unchanged.
std::string nfkc(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_blank(std::string_view text);

// The pieces between line feeds: a text ending in "\n" has an empty last
// line, the empty text has one empty line.
std::vector<std::string_view> split_lines(std::string_view text);
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t first,
                       std::size_t last);
std::size_t count_line_feeds(std::string_view text);

// Byte offsets where lines begin: 0, then the offset after each line feed.
std::vector<std::size_t> line_starts(std::string_view text);
// 1 + the line feeds before `offset`, from the text's line starts.
std::size_t line_number_at(const std::vector<std::size_t>& starts, std::size_t offset);

// The first occurrence of `needle` at or after `from`, or npos; an empty
// needle is found at `from`.
std::size_t find_text(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// The runs of non-white-space characters joined by single spaces.
std::string collapse_line(std::string_view line);

}  // namespace qel::edit
