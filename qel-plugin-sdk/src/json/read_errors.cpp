#include "read_errors.hpp"

#include <algorithm>

namespace qel::json::reading {
namespace {

// nlohmann's own texts for a token the parser did not expect.
constexpr std::string_view kUnexpected = "unexpected ";
constexpr std::string_view kExpected = "; expected ";
constexpr std::string_view kLastRead = "; last read: ";
constexpr int kNumberOverflow = 406;

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_number_part(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

template <class Belongs>
std::size_t walk_back(std::string_view text, std::size_t last, Belongs belongs) {
  std::size_t start = last;
  while (start > 0 && belongs(text[start - 1])) --start;
  return start;
}

// The opening quote of the string literal whose closing quote is at `close`:
// the nearest quote before it that is not escaped by an odd run of backslashes.
std::size_t string_start(std::string_view text, std::size_t close) {
  for (std::size_t i = close; i-- > 0;) {
    if (text[i] != '"') continue;
    std::size_t backslashes = 0;
    while (backslashes < i && text[i - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return i;
  }
  return close;
}

// Bytes of the number that starts at `at`, read as greedily as the lexer does.
std::size_t number_length(std::string_view text, std::size_t at, std::size_t end) {
  std::size_t i = at;
  const auto digits = [&] {
    while (i < end && is_digit(text[i])) ++i;
  };
  if (text[i] == '-') ++i;
  if (i < end && text[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i + 1 < end && text[i] == '.' && is_digit(text[i + 1])) {
    ++i;
    digits();
  }
  if (i < end && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t sign = i + 1;
    if (sign < end && (text[sign] == '+' || text[sign] == '-')) ++sign;
    if (sign < end && is_digit(text[sign])) {
      i = sign;
      digits();
    }
  }
  return std::max<std::size_t>(i - at, 1);
}

// Numbers may touch one another ("[00]", "[1-2]"), so the one ending at `last`
// is found by reading the run of number bytes forward again.
std::size_t number_start(std::string_view text, std::size_t last) {
  std::size_t at = walk_back(text, last, is_number_part);
  while (at <= last) {
    if (text[at] != '-' && !is_digit(text[at])) {
      ++at;
      continue;
    }
    const std::size_t length = number_length(text, at, last + 1);
    if (at + length > last) return at;
    at += length;
  }
  return last;
}

// nlohmann reports where a token ends; a reader wants to know where it begins.
std::size_t token_start(std::string_view text, std::size_t last) {
  if (last >= text.size()) return text.size();
  const char c = text[last];
  if (c == '"') return string_start(text, last);
  if (is_digit(c)) return number_start(text, last);
  if (is_letter(c)) return walk_back(text, last, is_letter);
  return last;
}

std::size_t first_non_space(std::string_view text, std::size_t from) {
  while (from < text.size() && is_space(text[from])) ++from;
  return from;
}

std::string expectation(std::string_view token, std::string_view expected,
                        const ReadingState& state) {
  if (expected == "':'") return "expected ':'";
  if (expected == "'}'") return "expected ',' or '}'";
  if (expected == "']'") return "expected ',' or ']'";
  if (expected == "string literal") {
    return state.in_empty_object ? "expected a string key or '}'" : "expected a string key";
  }
  if (expected == "'[', '{', or a literal") {
    return state.in_empty_array ? "expected a value or ']'" : "expected a value";
  }
  return "unexpected " + std::string(token);
}

// A lexer fault names the byte it stopped at; an unknown word is better named
// where it begins.
std::size_t lexer_fault_offset(std::string_view text, std::string_view message, std::size_t last) {
  if (message != "invalid literal") return last;
  if ((last == text.size() || !is_letter(text[last])) && last > 0 && is_letter(text[last - 1])) {
    --last;
  }
  return last < text.size() && is_letter(text[last]) ? walk_back(text, last, is_letter) : last;
}

}  // namespace

std::string at_byte(std::string_view what, std::size_t offset) {
  std::string out(what);
  out += " at byte ";
  out += std::to_string(offset);
  return out;
}

std::string describe(std::string_view text, const SyntaxFault& fault, const ReadingState& state) {
  if (state.value_end != kNoOffset) {
    return at_byte("unexpected text after the value", first_non_space(text, state.value_end));
  }
  const std::size_t last = std::min(fault.bytes_read == 0 ? 0 : fault.bytes_read - 1, text.size());
  if (fault.id == kNumberOverflow) return at_byte("number out of range", token_start(text, last));

  // Syntax faults read "[json.exception.parse_error.101] parse error at line
  // L, column C: syntax error while parsing CONTEXT - DETAIL".
  std::string_view what = fault.what;
  const std::size_t dash = what.find(" - ");
  if (dash == std::string_view::npos) {
    const std::size_t colon = what.find(": ");
    return at_byte(colon == std::string_view::npos ? what : what.substr(colon + 2), last);
  }
  std::string_view detail = what.substr(dash + 3);
  if (!detail.starts_with(kUnexpected)) {
    const std::string_view message = detail.substr(0, detail.find(kLastRead));
    return at_byte(message, lexer_fault_offset(text, message, last));
  }
  detail.remove_prefix(kUnexpected.size());
  const std::size_t split = detail.find(kExpected);
  const std::string_view token = detail.substr(0, split);
  if (token == "end of input") return at_byte("unexpected end of input", text.size());
  const std::string_view expected = split == std::string_view::npos
                                        ? std::string_view()
                                        : detail.substr(split + kExpected.size());
  return at_byte(expectation(token, expected, state), token_start(text, last));
}

}  // namespace qel::json::reading
