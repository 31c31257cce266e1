/*
 * Reads UTF-8 text for the matching code: it decodes and encodes characters, applies NFKC, handles
 * white space, and splits and searches text by lines. The loops that decode characters go through
 * next_char, which moves on by one byte when a byte is malformed, so bad input cannot stall them.
 * Split lines and end-trimmed texts are views into the caller's text and are valid only as long as
 * that text is.
 */
#include "semantic_edit/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::edit {

char32_t next_char(std::string_view text, std::size_t& pos) {
  const qel::text::Scalar c = qel::text::decode_scalar(text, pos);
  pos += c.well_formed ? c.length : 1;
  return c.value;
}

std::vector<char32_t> decode_chars(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(next_char(text, pos));
  return chars;
}

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buffer[4];
  // Four bytes hold the longest UTF-8 character. For a value above U+10FFFF utf8proc returns
  // length 0 and nothing is appended.
  const utf8proc_ssize_t length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

bool is_ascii(std::string_view text) {
  for (const char byte : text) {
    if (static_cast<unsigned char>(byte) >= 0x80) return false;
  }
  return true;
}

bool nfkc_inert(char32_t c) {
  if (c < 0x80) return true;
  // Hangul composes by arithmetic, not through the property tables.
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) ||
      (c >= 0xAC00 && c <= 0xD7FF)) {
    return false;
  }
  const utf8proc_property_t* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  // UINT16_MAX marks a missing table entry. The test may reject a character that NFKC would keep,
  // such as a precomposed U+00E9, which costs nfkc its shortcut but not its result.
  return property->combining_class == 0 && property->decomp_seqindex == UINT16_MAX &&
         property->comb_index == UINT16_MAX;
}

std::string nfkc(std::string_view text) {
  bool inert = true;
  for (std::size_t pos = 0; pos < text.size() && inert;) inert = nfkc_inert(next_char(text, pos));
  if (inert) return std::string(text);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
      static_cast<utf8proc_ssize_t>(text.size()), &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  // A negative length is an error code, and then there is no mapped text to copy.
  if (length < 0) return std::string(text);
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
  // utf8proc_map allocates its result with malloc and hands it to the caller, so it is freed here
  // after the copy.
  std::free(mapped);
  return out;
}

bool is_white_space(char32_t c) {
  return text::is_unicode_white_space(c);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // The end moves up only past characters that are not white space, so "a b  " ends at 3 and a
    // blank text at 0.
    if (!is_white_space(next_char(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  return text::trim_unicode_whitespace(text);
}

bool is_blank(std::string_view text) {
  return text::is_blank(text);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) break;
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t first,
                       std::size_t last) {
  std::string out;
  // The last index is included and must exist: 1 to 2 of {a, b, c} gives "b\nc", with no line feed
  // at the end.
  for (std::size_t k = first; k <= last; ++k) {
    if (k > first) out.push_back('\n');
    out.append(lines[k]);
  }
  return out;
}

std::size_t count_line_feeds(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  starts.reserve(count_line_feeds(text) + 1);
  starts.push_back(0);
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       lf = text.find('\n', lf + 1)) {
    starts.push_back(lf + 1);
  }
  return starts;
}

std::size_t line_number_at(const std::vector<std::size_t>& starts, std::size_t offset) {
  return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) -
                                  starts.begin());
}

// The C library's memmem searches in linear time with a vectorised scan,
// well ahead of a first-character scan on texts of many similar lines.
std::size_t find_text(std::string_view haystack, std::string_view needle, std::size_t from) {
  // Without this check the unsigned subtraction below would wrap to a huge length.
  if (from > haystack.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* found =
      ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  if (found == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
}

std::string collapse_line(std::string_view line) {
  std::string out;
  bool in_gap = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t start = pos;
    if (is_white_space(next_char(line, pos))) {
      in_gap = true;
      continue;
    }
    // The space is written when the next word begins, so white space at either end leaves nothing:
    // "  a \t b " becomes "a b".
    if (in_gap && !out.empty()) out.push_back(' ');
    in_gap = false;
    out.append(line.substr(start, pos - start));
  }
  return out;
}

}  // namespace qel::edit
