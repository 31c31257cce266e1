#pragma once
// Word-level text helpers of the tool and the command: splitting at Unicode
// White_Space (their lowercasing is text/unicode_case.hpp's).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::goal {

// The text before the first white-space character and the trimmed rest;
// without white space, the whole text and an empty rest.
std::pair<std::string_view, std::string_view> split_first_word(std::string_view text);
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace qel::goal
