#pragma once
// ASCII case folding for the texts whose rules name ASCII letters only
// (header and tool names, keywords, schemes). Only 'A'..'Z' and 'a'..'z'
// change; every other byte, UTF-8 included, stays as it is, whatever the
// process's locale. Unicode case mapping is unicode_case.hpp's job.
#include <cstddef>
#include <string>
#include <string_view>

namespace qel::text {

[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

[[nodiscard]] inline std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Whether the two texts are the same once their ASCII letters are folded.
[[nodiscard]] constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Where `needle` first occurs in `haystack` at or after `from`, ASCII
// letters folded, or npos.
[[nodiscard]] constexpr std::size_t ascii_ifind(std::string_view haystack, std::string_view needle,
                                                std::size_t from = 0) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    if (ascii_iequals(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

}  // namespace qel::text
