#include "qel/json/pull.hpp"

#include <array>

#include "lexer.hpp"
#include "qel/json/reader.hpp"

namespace qel::json {

using reading::Lexer;
using reading::TokenKind;

// The reader's grammar, one token at a time: what may come next, and the
// open containers. Only whether a text is read matters here, not why it is
// not: so where the grammar allows one punctuation byte, any other byte
// fails at once, whatever token the lexer would have cut from it.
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
  std::size_t pos = 0;
  Expect expect = Expect::Value;
  std::array<bool, kMaxDepth> in_array{};  // per open container
  std::size_t depth = 0;
  bool failed = false;
  std::string_view literal;  // of the last number
  std::string_view string;   // of the last key or string
  std::string decoded;       // a string the lexer decoded

  void reset(std::string_view next) {
    text = next;
    pos = 0;
    expect = Expect::Value;
    depth = 0;
    literal = {};
    string = {};
    // A byte-order mark and a NUL byte are refused before the text is read.
    failed = next.starts_with("\xEF\xBB\xBF") || next.find('\0') != std::string_view::npos;
  }

  bool fail() {
    failed = true;
    return false;
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // A value was placed or a container closed.
  void placed() { expect = depth == 0 ? Expect::Done : Expect::CommaOrClose; }

  bool open(bool array, Token& out) {
    if (depth >= in_array.size()) return fail();
    in_array[depth++] = array;
    ++pos;
    expect = array ? Expect::ValueOrClose : Expect::KeyOrClose;
    out = array ? Token::BeginArray : Token::BeginObject;
    return true;
  }

  bool close(Token& out) {
    out = in_array[--depth] ? Token::EndArray : Token::EndObject;
    ++pos;
    placed();
    return true;
  }

  // A string of plain printable ASCII is cut here, the common case; the
  // lexer takes every other one from where it starts, so each of its rules
  // holds.
  bool lex_string() {
    std::size_t at = pos + 1;
    while (at < text.size()) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++at;
    }
    if (at < text.size() && text[at] == '"') {
      string = text.substr(pos + 1, at - pos - 1);
      pos = at + 1;
      return true;
    }
    return lex_other() == TokenKind::String;
  }

  // The token the lexer cuts at `pos`, or End when it cuts none.
  TokenKind lex_other() {
    Lexer lexer(text.substr(pos));
    reading::Token token;
    if (!lexer.next(token)) return TokenKind::End;
    if (token.kind == TokenKind::String) {
      decoded = lexer.take_string();
      string = decoded;
    } else if (token.kind == TokenKind::Number) {
      literal = text.substr(pos, token.end);
      Node ignored;
      if (!reading::number_value(literal, ignored)) return TokenKind::End;
    }
    pos += token.end;
    return token.kind;
  }

  bool value(Token& out) {
    switch (text[pos]) {
      case '{':
        return open(false, out);
      case '[':
        return open(true, out);
      case '"':
        if (!lex_string()) return fail();
        out = Token::String;
        placed();
        return true;
      default:
        switch (lex_other()) {
          case TokenKind::Number:
            out = Token::Number;
            break;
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
        placed();
        return true;
    }
  }

  bool next(Token& out) {
    if (failed) return false;
    for (;;) {
      while (pos < text.size() && is_space(text[pos])) ++pos;
      if (pos == text.size()) {
        if (expect != Expect::Done) return fail();
        out = Token::End;
        return true;
      }
      const char c = text[pos];
      switch (expect) {
        case Expect::Done:
          return fail();
        case Expect::ValueOrClose:
          if (c == ']') return close(out);
          return value(out);
        case Expect::Value:
          return value(out);
        case Expect::KeyOrClose:
          if (c == '}') return close(out);
          [[fallthrough]];
        case Expect::Key:
          if (c != '"' || !lex_string()) return fail();
          expect = Expect::Colon;
          out = Token::Key;
          return true;
        case Expect::Colon:
          if (c != ':') return fail();
          ++pos;
          expect = Expect::Value;
          continue;
        case Expect::CommaOrClose: {
          const bool array = in_array[depth - 1];
          if (c == ',') {
            ++pos;
            expect = array ? Expect::Value : Expect::Key;
            continue;
          }
          if (c != (array ? ']' : '}')) return fail();
          return close(out);
        }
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

std::string_view PullReader::string() const {
  return state_->string;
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
