/*
 * Splits text at Unicode white space, once after the first word or into all words, walking by code
 * point and returning views into the caller's text, which must outlive them.
 */
#include "goal_text.hpp"

#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::goal {
namespace {

// A negative value has to be ruled out before the cast, which would turn it into a huge char32_t.
bool white_at(const text::CodePoint& c) {
  return c.value >= 0 && text::is_unicode_white_space(static_cast<char32_t>(c.value));
}

}  // namespace

// Leading white space ends the first word at once: " a b" gives an empty word and "a b".
std::pair<std::string_view, std::string_view> split_first_word(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const text::CodePoint c = text::code_point_at(text, at);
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
    const text::CodePoint c = text::code_point_at(text, at);
    if (white_at(c)) {
      if (in_word) words.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
    at += c.length;
  }
  // A word that runs to the end of the text has no white space after it to close it in the loop.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

}  // namespace qel::goal
