#pragma once
// The reader's tokens, cut from the text by hand rather than by nlohmann's
// SAX parser: the reader needs the exact offset of every token and its own
// fault texts, and nlohmann gives them only as prose to be picked apart.
#include <cstddef>
#include <string>
#include <string_view>

#include "care_bytes.hpp"
#include "qel/json/node.hpp"

namespace qel::json::reading {

enum class TokenKind {
  BeginArray,
  EndArray,
  BeginObject,
  EndObject,
  Colon,
  Comma,
  String,
  Number,
  True,
  False,
  Null,
  End,  // nothing but white space is left
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::size_t start = 0;  // offset of its first byte
  std::size_t end = 0;    // offset one past its last byte
};

// A fault before the parser saw a token: why, and at which byte.
struct LexFault {
  std::string reason;
  std::size_t offset = 0;
};

class Lexer {
 public:
  // `replace_lone_surrogates`: as ReadOptions says.
  explicit Lexer(std::string_view text, bool replace_lone_surrogates = false)
      : text_(text), care_(text), replace_lone_surrogates_(replace_lone_surrogates) {}

  // Reads the token after any white space. False when the bytes there are
  // no token; `fault()` then says why.
  [[nodiscard]] bool next(Token& token);
  [[nodiscard]] const LexFault& fault() const { return fault_; }

  // The decoded text of the last string token, taken out of the lexer.
  [[nodiscard]] std::string take_string() { return std::move(string_); }

  // Offset of the first byte that is not white space, from where the last
  // token ended.
  [[nodiscard]] std::size_t skip_space();

 private:
  bool lex_string(Token& token);
  bool lex_escape(std::size_t& at);
  bool lex_hex4(std::size_t at, unsigned& value);
  [[nodiscard]] bool low_surrogate_escape_at(std::size_t at) const;
  bool lex_number(Token& token);
  bool lex_word(Token& token);
  bool refuse(std::string reason, std::size_t offset);

  std::string_view text_;
  detail::CareBytes care_;  // kept across strings: one window may hold several
  bool replace_lone_surrogates_ = false;
  std::size_t pos_ = 0;
  std::string string_;
  LexFault fault_;
};

// Sorts a number token's text into its class and value. False when the
// number lies beyond the range of a 64-bit float.
[[nodiscard]] bool number_value(std::string_view literal, Node& out);

}  // namespace qel::json::reading
