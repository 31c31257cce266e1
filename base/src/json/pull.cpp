#include "qel/json/pull.hpp"

#include <array>
#include <cstdint>

#include "lexer.hpp"
#include "qel/json/reader.hpp"

namespace qel::json {

using reading::Lexer;
using reading::TokenKind;

// Only whether a text is read matters here, not why it is not: so where the
// grammar allows one punctuation byte, any other byte fails at once,
// whatever token the lexer would have cut from it.
struct PullReader::State {
  std::string_view text;
  std::size_t pos = 0;
  std::array<bool, kMaxDepth> started{};  // per open container: an item was read
  std::size_t depth = 0;
  bool failed = false;
  std::string_view literal;  // of the last number
  std::string_view string;   // of the last key or string
  std::string decoded;       // a string the lexer decoded

  void reset(std::string_view next) {
    text = next;
    pos = 0;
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

  // The byte after any white space, or none at the end.
  int peek() {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    return pos < text.size() ? static_cast<unsigned char>(text[pos]) : -1;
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

  bool open() {
    if (depth >= started.size()) return false;
    started[depth++] = false;
    ++pos;
    return true;
  }

  bool value(Kind& kind) {
    if (failed) return false;
    switch (peek()) {
      case '{':
        kind = Kind::Object;
        return open() || fail();
      case '[':
        kind = Kind::Array;
        return open() || fail();
      case '"':
        kind = Kind::String;
        return lex_string() || fail();
      case -1:
        return fail();
      default:
        switch (lex_other()) {
          case TokenKind::Number:
            kind = Kind::Number;
            return true;
          case TokenKind::True:
            kind = Kind::True;
            return true;
          case TokenKind::False:
            kind = Kind::False;
            return true;
          case TokenKind::Null:
            kind = Kind::Null;
            return true;
          default:
            return fail();
        }
    }
  }

  // Before the next item of the open container: its close (more false), or
  // the comma that must come between two items.
  bool item(char close, bool& more) {
    if (failed) return false;
    const int c = peek();
    if (c == close) {
      ++pos;
      --depth;
      more = false;
      return true;
    }
    more = true;
    if (!started[depth - 1]) {
      started[depth - 1] = true;
      return true;
    }
    if (c != ',') return fail();
    ++pos;
    return true;
  }

  bool member(bool& more) {
    if (!item('}', more) || !more) return !failed;
    if (peek() != '"' || !lex_string() || peek() != ':') return fail();
    ++pos;
    return true;
  }

  bool skip(Kind kind) {
    bool more = true;
    if (kind == Kind::Object) {
      while (member(more) && more) {
        if (!skip_value()) return false;
      }
    } else if (kind == Kind::Array) {
      while (item(']', more) && more) {
        if (!skip_value()) return false;
      }
    }
    return !failed;
  }

  bool skip_value() {
    Kind kind;
    return value(kind) && skip(kind);
  }
};

PullReader::PullReader() : state_(std::make_unique<State>()) {}
PullReader::~PullReader() = default;
PullReader::PullReader(PullReader&&) noexcept = default;
PullReader& PullReader::operator=(PullReader&&) noexcept = default;

void PullReader::reset(std::string_view text) {
  state_->reset(text);
}

bool PullReader::value(Kind& kind) {
  return state_->value(kind);
}

bool PullReader::member(bool& more) {
  return state_->member(more);
}

bool PullReader::element(bool& more) {
  return state_->item(']', more);
}

bool PullReader::skip(Kind kind) {
  return state_->skip(kind);
}

bool PullReader::skip_value() {
  return state_->skip_value();
}

bool PullReader::end() {
  if (state_->failed) return false;
  return state_->peek() == -1 || state_->fail();
}

std::string_view PullReader::string() const {
  return state_->string;
}

std::string_view PullReader::literal() const {
  return state_->literal;
}

}  // namespace qel::json
