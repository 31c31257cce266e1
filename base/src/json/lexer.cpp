/*
 * Cuts JSON text into tokens and decodes strings on the way, naming the byte where a fault lies.
 * The first byte after white space picks the path: a one-byte token, a string, a number or a word.
 * Each path moves pos_ past its token only on success; a fault is recorded by refuse, and its
 * false passes straight up to the caller of next. Decoded text sits in string_ until the next
 * string token clears it, so it has to be taken before then. Numbers are only checked for grammar
 * while lexing; number_value converts the literal afterwards.
 */
#include "lexer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "qel/text/utf8.hpp"

namespace qel::json::reading {
namespace {

// Takes the four bytes JSON counts as white space and no more; a form feed or vertical tab ends as
// an invalid literal in next.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kHexTooShort = "invalid string: '\\u' must be followed by 4 hex digits";
constexpr std::string_view kLoneHigh =
    "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
constexpr std::string_view kLoneLow =
    "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
constexpr std::string_view kBadEscape = "invalid string: forbidden character after backslash";

// "invalid string: control character U+000A (LF) must be escaped to \u000A or \n".
std::string control_character(unsigned char c) {
  // Indexed by the byte itself, so c must be below 0x20; lex_string calls this only after that
  // test.
  static constexpr const char* kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                             "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                             "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                             "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string code = std::string("00") + kHex[c >> 4] + kHex[c & 0xF];
  std::string text = "invalid string: control character U+" + code + " (" + kNames[c] +
                     ") must be escaped to \\u" + code;
  switch (c) {
    case '\b':
      return text + " or \\b";
    case '\t':
      return text + " or \\t";
    case '\n':
      return text + " or \\n";
    case '\f':
      return text + " or \\f";
    case '\r':
      return text + " or \\r";
    default:
      return text;
  }
}

// Whether a literal that a 64-bit float cannot hold is too small for it
// rather than too large: the decimal exponent of its first significant digit
// decides, which is far from zero whenever the conversion is out of range.
bool too_small(std::string_view literal) {
  // With magnitude m the digits before the exponent lie from 10^(m-1) up to 10^m. So 1e400 gives 1
  // + 400 = 401, too large, and 0.001e-400 gives -2 - 400 = -402, too small.
  std::size_t i = literal.front() == '-' ? 1 : 0;
  int64_t magnitude = 0;  // digits before the point, leading zeros left out
  bool significant = false;
  for (; i < literal.size() && is_digit(literal[i]); ++i) {
    significant = significant || literal[i] != '0';
    if (significant) ++magnitude;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && is_digit(literal[i]) && !significant; ++i) {
      if (literal[i] == '0') {
        --magnitude;
      } else {
        significant = true;
      }
    }
    while (i < literal.size() && is_digit(literal[i])) ++i;
  }
  int64_t exponent = 0;
  bool negative = false;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
      negative = literal[i] == '-';
      ++i;
    }
    // The cap keeps an exponent of any length from overflowing the int64_t.
    constexpr int64_t kSaturated = 1'000'000'000;
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      exponent = std::min(exponent * 10 + (literal[i] - '0'), kSaturated);
    }
  }
  return magnitude + (negative ? -exponent : exponent) <= 0;
}

}  // namespace

bool Lexer::refuse(std::string reason, std::size_t offset) {
  fault_ = LexFault{std::move(reason), offset};
  return false;
}

std::size_t Lexer::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  return pos_;
}

bool Lexer::next(Token& token) {
  token.start = skip_space();
  if (pos_ == text_.size()) {
    // An empty token at the end of the text; pos_ stays there, so further calls give End again.
    token = {TokenKind::End, pos_, pos_};
    return true;
  }
  const auto single = [&](TokenKind kind) {
    token = {kind, pos_, pos_ + 1};
    ++pos_;
    return true;
  };
  switch (const char c = text_[pos_]) {
    case '[':
      return single(TokenKind::BeginArray);
    case ']':
      return single(TokenKind::EndArray);
    case '{':
      return single(TokenKind::BeginObject);
    case '}':
      return single(TokenKind::EndObject);
    case ':':
      return single(TokenKind::Colon);
    case ',':
      return single(TokenKind::Comma);
    case '"':
      return lex_string(token);
    default:
      if (c == '-' || is_digit(c)) return lex_number(token);
      if (is_letter(c)) return lex_word(token);
      return refuse("invalid literal", pos_);
  }
}

// A word is a run of letters, so "truex" is refused as a whole where it begins.
bool Lexer::lex_word(Token& token) {
  std::size_t end = pos_;
  while (end < text_.size() && is_letter(text_[end])) ++end;
  const std::string_view word = text_.substr(pos_, end - pos_);
  TokenKind kind;
  if (word == "true") {
    kind = TokenKind::True;
  } else if (word == "false") {
    kind = TokenKind::False;
  } else if (word == "null") {
    kind = TokenKind::Null;
  } else {
    return refuse("invalid literal", pos_);
  }
  token = {kind, pos_, end};
  pos_ = end;
  return true;
}

// Follows the JSON grammar with i running ahead, while pos_ stays at the start until the whole
// literal is good. The byte after the literal is not judged here.
bool Lexer::lex_number(Token& token) {
  std::size_t i = pos_;
  const auto digits = [&] {
    while (i < text_.size() && is_digit(text_[i])) ++i;
  };
  const auto digit_at = [&](std::size_t at) { return at < text_.size() && is_digit(text_[at]); };
  if (text_[i] == '-') {
    ++i;
    if (!digit_at(i)) return refuse("invalid number; expected digit after '-'", i);
  }
  // A digit is sure to be here, seen by next or tested after the minus. A leading zero ends the
  // integer part, so 012 becomes the number 0 and then the number 12, which the parser refuses.
  if (text_[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < text_.size() && text_[i] == '.') {
    ++i;
    if (!digit_at(i)) return refuse("invalid number; expected digit after '.'", i);
    digits();
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) {
      ++i;
      if (!digit_at(i)) return refuse("invalid number; expected digit after exponent sign", i);
    } else if (!digit_at(i)) {
      return refuse("invalid number; expected '+', '-', or digit after exponent", i);
    }
    digits();
  }
  token = {TokenKind::Number, pos_, i};
  pos_ = i;
  return true;
}

// `at` is the first hex digit, not the backslash. A fault points at the first byte that is no hex
// digit, or at the end of the text when it stops short.
bool Lexer::lex_hex4(std::size_t at, unsigned& value) {
  value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = at + k < text_.size() ? hex_digit(text_[at + k]) : -1;
    if (digit < 0) return refuse(std::string(kHexTooShort), at + k);
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

// Only peeks: it moves no position and records no fault, so an escape cut short or with bad digits
// just answers false.
bool Lexer::low_surrogate_escape_at(std::size_t at) const {
  if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return false;
  unsigned value = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int digit = hex_digit(text_[at + k]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value >= 0xDC00 && value <= 0xDFFF;
}

// `at` is the backslash; on success it is moved past the escape.
bool Lexer::lex_escape(std::size_t& at) {
  if (at + 1 >= text_.size()) return refuse(std::string(kBadEscape), at + 1);
  char plain = 0;
  switch (text_[at + 1]) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return refuse(std::string(kBadEscape), at + 1);
  }
  if (text_[at + 1] != 'u') {
    string_ += plain;
    at += 2;
    return true;
  }
  unsigned code_point = 0;
  if (!lex_hex4(at + 2, code_point)) return false;
  // From here `at - 1` is the last hex digit of this escape and `at` is where a second half must
  // begin; the fault offsets below rely on both.
  at += 6;
  const bool low = code_point >= 0xDC00 && code_point <= 0xDFFF;
  const bool high = code_point >= 0xD800 && code_point <= 0xDBFF;
  if (replace_lone_surrogates_ && (low || (high && !low_surrogate_escape_at(at)))) {
    text::append_utf8(string_, U'\uFFFD');
    return true;
  }
  if (low) return refuse(std::string(kLoneLow), at - 1);
  if (high) {
    if (at >= text_.size() || text_[at] != '\\') return refuse(std::string(kLoneHigh), at);
    if (at + 1 >= text_.size() || text_[at + 1] != 'u') {
      return refuse(std::string(kLoneHigh), at + 1);
    }
    unsigned low = 0;
    if (!lex_hex4(at + 2, low)) return false;
    at += 6;
    if (low < 0xDC00 || low > 0xDFFF) return refuse(std::string(kLoneHigh), at - 1);
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
  }
  text::append_utf8(string_, static_cast<char32_t>(code_point));
  return true;
}

// Expects pos_ on the opening quote. care_ jumps over bytes that need no look, and a run of
// unchanged bytes, well-formed UTF-8 included, is appended only when an escape or the closing
// quote ends it.
bool Lexer::lex_string(Token& token) {
  // take_string moves the text out and leaves string_ unspecified, and a string nobody took would
  // still be there.
  string_.clear();
  std::size_t at = pos_ + 1;
  std::size_t plain_from = at;  // start of bytes copied unchanged
  const auto copy_plain = [&] { string_.append(text_.substr(plain_from, at - plain_from)); };
  for (;;) {
    at = care_.next(at);
    if (at >= text_.size()) return refuse("invalid string: missing closing quote", at);
    const auto c = static_cast<unsigned char>(text_[at]);
    if (c == '"') {
      copy_plain();
      token = {TokenKind::String, pos_, at + 1};
      pos_ = at + 1;
      return true;
    }
    if (c == '\\') {
      copy_plain();
      if (!lex_escape(at)) return false;
      plain_from = at;
    } else if (c < 0x20) {
      return refuse(control_character(c), at);
    } else {  // the only bytes left that need care: 0x80 and above
      const text::Utf8Step step = text::utf8_step(text_, at);
      if (!step.well_formed) {
        // A bad lead byte is the fault itself; otherwise the first byte that
        // does not continue the sequence is.
        const bool lead_ok = c >= 0xC2 && c <= 0xF4;
        return refuse("invalid string: ill-formed UTF-8 byte", lead_ok ? at + step.length : at);
      }
      at += step.length;
    }
  }
}

// `literal` must be a token that lex_number accepted: front() needs a byte, and nothing here
// checks that a conversion used the whole text.
bool number_value(std::string_view literal, Node& out) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  // Without a point or exponent the literal is tried as an integer first. 18446744073709551616,
  // one past the uint64_t range, fails there and goes on to the float conversion.
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    if (literal.front() != '-') {
      uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        out.kind = Node::Kind::Unsigned;
        out.unsigned_value = value;
        return true;
      }
    } else {
      int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        // Minus zero is no integer.
        if (value == 0) {
          // A float keeps the minus sign, which an int64_t zero would lose.
          out.kind = Node::Kind::Float;
          out.float_value = -0.0;
        } else {
          out.kind = Node::Kind::Signed;
          out.signed_value = value;
        }
        return true;
      }
    }
    // An integer beyond 64 bits is a float.
  }
  double value = 0.0;
  // from_chars gives the same error for too large and too small and leaves value unchanged, so the
  // text decides: 1e400 returns false, while -1e-400 becomes -0.0.
  if (std::from_chars(first, last, value).ec == std::errc::result_out_of_range) {
    if (!too_small(literal)) return false;
    value = literal.front() == '-' ? -0.0 : 0.0;
  }
  out.kind = Node::Kind::Float;
  out.float_value = value;
  return true;
}

}  // namespace qel::json::reading
