#include "goal_text.hpp"

#include <utf8proc.h>

#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::goal {
namespace {

struct CodePoint {
  int32_t value;  // -1 for an ill-formed byte
  size_t length;
};

CodePoint next_code_point(std::string_view text, size_t at) {
  const text::Scalar c = text::decode_scalar(text, at);
  if (!c.well_formed) return {-1, 1};
  return {static_cast<int32_t>(c.value), c.length};
}

bool white_at(const CodePoint& c) {
  return c.value >= 0 && text::is_unicode_white_space(static_cast<char32_t>(c.value));
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const CodePoint c = next_code_point(text, at);
    if (c.value < 0) {
      out.push_back(text[at]);
    } else if (c.value == 0x130) {
      // The one letter whose full lowercase form is two code points.
      out += "i\xCC\x87";
    } else {
      utf8proc_uint8_t encoded[4];
      const utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_tolower(c.value), encoded);
      out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
    }
    at += c.length;
  }
  return out;
}

std::pair<std::string_view, std::string_view> split_first_word(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const CodePoint c = next_code_point(text, at);
    if (white_at(c)) {
      return {text.substr(0, at), text::trim_unicode_whitespace(text.substr(at))};
    }
    at += c.length;
  }
  return {text, text.substr(text.size())};
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  bool in_word = false;
  for (size_t at = 0; at < text.size();) {
    const CodePoint c = next_code_point(text, at);
    if (white_at(c)) {
      if (in_word) words.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
    at += c.length;
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

}  // namespace qel::goal
