#include "qel/json/pull.hpp"

#include "lexer.hpp"

namespace qel::json {
namespace {

using reading::Lexer;
using reading::TokenKind;

struct Lexed {
  TokenKind kind = TokenKind::End;
  std::size_t end = 0;
};

// The token the lexer cuts at the start of `text`, End when it cuts none.
// A string is decoded into `decoded`.
Lexed lex(std::string_view text, std::string& decoded) {
  Lexer lexer(text);
  reading::Token token;
  if (!lexer.next(token)) return {};
  if (token.kind == TokenKind::String) decoded = lexer.take_string();
  return {token.kind, token.end};
}

}  // namespace

bool PullReader::lex_other_string() {
  const Lexed lexed = lex(text_.substr(pos_), decoded_);
  if (lexed.kind != TokenKind::String) return false;
  string_ = decoded_;
  pos_ += lexed.end;
  return true;
}

bool PullReader::scalar(Kind& kind) {
  if (pos_ >= text_.size()) return fail();
  const Lexed lexed = lex(text_.substr(pos_), decoded_);
  switch (lexed.kind) {
    case TokenKind::Number: {
      literal_ = text_.substr(pos_, lexed.end);
      Node ignored;
      if (!reading::number_value(literal_, ignored)) return fail();
      kind = Kind::Number;
      break;
    }
    case TokenKind::True:
      kind = Kind::True;
      break;
    case TokenKind::False:
      kind = Kind::False;
      break;
    case TokenKind::Null:
      kind = Kind::Null;
      break;
    case TokenKind::String:
      // A string starts with the quote that value() takes itself.
    default:
      return fail();
  }
  pos_ += lexed.end;
  return true;
}

bool PullReader::skip(Kind kind) {
  bool more = true;
  if (kind == Kind::Object) {
    while (member(more) && more) {
      if (!skip_value()) return false;
    }
  } else if (kind == Kind::Array) {
    while (element(more) && more) {
      if (!skip_value()) return false;
    }
  }
  return !failed_;
}

}  // namespace qel::json
