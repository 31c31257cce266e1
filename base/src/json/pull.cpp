#include "qel/json/pull.hpp"

#include <array>

#include "lexer.hpp"
#include "qel/json/reader.hpp"

namespace qel::json {

using reading::Lexer;
using reading::TokenKind;

// The reader's grammar, one token at a time: what may come next, and the
// open containers.
struct PullReader::State {
  enum class Expect {
    Value,         // at the top, after ':' and after ',' in an array
    ValueOrClose,  // just after '['
    Key,           // after ',' in an object
    KeyOrClose,    // just after '{'
    Colon,         // after a key
    CommaOrClose,  // after a value inside a container
    Done,          // the top value is complete
  };

  std::string_view text;
  Lexer lexer{std::string_view()};
  Expect expect = Expect::Value;
  std::array<bool, kMaxDepth> in_array{};  // per open container
  std::size_t depth = 0;
  bool failed = false;
  std::string_view literal;

  void reset(std::string_view next) {
    text = next;
    lexer = Lexer(next);
    expect = Expect::Value;
    depth = 0;
    literal = {};
    // A byte-order mark and a NUL byte are refused before the text is read.
    failed = next.starts_with("\xEF\xBB\xBF") || next.find('\0') != std::string_view::npos;
  }

  bool fail() {
    failed = true;
    return false;
  }

  // A value was placed or a container opened or closed.
  void placed(bool opened) {
    if (depth == 0) {
      expect = Expect::Done;
    } else if (opened) {
      expect = in_array[depth - 1] ? Expect::ValueOrClose : Expect::KeyOrClose;
    } else {
      expect = Expect::CommaOrClose;
    }
  }

  bool value(const reading::Token& token, Token& out) {
    switch (token.kind) {
      case TokenKind::BeginArray:
      case TokenKind::BeginObject:
        if (depth >= in_array.size()) return fail();
        in_array[depth++] = token.kind == TokenKind::BeginArray;
        out = token.kind == TokenKind::BeginArray ? Token::BeginArray : Token::BeginObject;
        placed(true);
        return true;
      case TokenKind::String:
        out = Token::String;
        break;
      case TokenKind::Number: {
        literal = text.substr(token.start, token.end - token.start);
        Node ignored;
        if (!reading::number_value(literal, ignored)) return fail();
        out = Token::Number;
        break;
      }
      case TokenKind::True:
        out = Token::True;
        break;
      case TokenKind::False:
        out = Token::False;
        break;
      case TokenKind::Null:
        out = Token::Null;
        break;
      default:
        return fail();
    }
    placed(false);
    return true;
  }

  bool close(Token& out) {
    out = in_array[--depth] ? Token::EndArray : Token::EndObject;
    placed(false);
    return true;
  }

  bool next(Token& out) {
    if (failed) return false;
    if (expect == Expect::Done) {
      if (lexer.skip_space() != text.size()) return fail();
      out = Token::End;
      return true;
    }
    for (;;) {
      reading::Token token;
      if (!lexer.next(token) || token.kind == TokenKind::End) return fail();
      const bool array = depth > 0 && in_array[depth - 1];
      switch (expect) {
        case Expect::Value:
        case Expect::ValueOrClose:
          if (expect == Expect::ValueOrClose && token.kind == TokenKind::EndArray) {
            return close(out);
          }
          return value(token, out);
        case Expect::Key:
        case Expect::KeyOrClose:
          if (expect == Expect::KeyOrClose && token.kind == TokenKind::EndObject) {
            return close(out);
          }
          if (token.kind != TokenKind::String) return fail();
          expect = Expect::Colon;
          out = Token::Key;
          return true;
        case Expect::Colon:
          if (token.kind != TokenKind::Colon) return fail();
          expect = Expect::Value;
          continue;
        case Expect::CommaOrClose:
          if (token.kind == TokenKind::Comma) {
            expect = array ? Expect::Value : Expect::Key;
            continue;
          }
          if (token.kind != (array ? TokenKind::EndArray : TokenKind::EndObject)) return fail();
          return close(out);
        case Expect::Done:
          return fail();
      }
    }
  }
};

PullReader::PullReader() : state_(std::make_unique<State>()) {}
PullReader::~PullReader() = default;
PullReader::PullReader(PullReader&&) noexcept = default;
PullReader& PullReader::operator=(PullReader&&) noexcept = default;

void PullReader::reset(std::string_view text) {
  state_->reset(text);
}

bool PullReader::next(Token& token) {
  return state_->next(token);
}

std::string PullReader::take_string() {
  return state_->lexer.take_string();
}

std::string_view PullReader::literal() const {
  return state_->literal;
}

bool PullReader::skip(Token first) {
  if (first != Token::BeginObject && first != Token::BeginArray) return true;
  const std::size_t until = state_->depth - 1;
  Token token;
  while (state_->depth > until) {
    if (!next(token)) return false;
  }
  return true;
}

}  // namespace qel::json
