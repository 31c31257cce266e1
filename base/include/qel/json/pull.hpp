#pragma once
// A pull reader: a text's tokens one by one, for a reader that wants a few
// fields of a small document without building its tree. It holds the text to
// the grammar, the nesting limit and the number range of `parse`, token by
// token: it fails exactly where `parse` would fail, and `parse` then says
// why (a fault is no hot path, so its texts are not kept twice). Strings of
// plain printable ASCII are handed out as views of the text; every other
// string, number and word goes through the tree reader's own lexer.
//
// The punctuation and plain strings, nearly all of a small document, are
// read here in the header, so a caller's walk compiles to straight code;
// the lexer and everything rarer stay out of line.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "qel/json/reader.hpp"

namespace qel::json {

// The reader asks for what the grammar allows next: a value, or the next
// member of the open object, or the next element of the open array; the
// punctuation between them is checked on the way. Every call after a
// failed one fails too.
//
// Only whether a text is read matters here, not why it is not: so where the
// grammar allows one punctuation byte, any other byte fails at once,
// whatever token the lexer would have cut from it.
class PullReader {
 public:
  enum class Kind { Object, Array, String, Number, True, False, Null };

  // Starts on a new text, borrowed until the next reset; the reader's
  // buffers are kept for it. As ReadOptions::max_depth, a text whose values
  // come wrapped in a record of its own may nest one level deeper.
  void reset(std::string_view text, int max_depth = kMaxDepth) {
    text_ = text;
    pos_ = 0;
    depth_ = 0;
    fresh_ = false;
    max_depth_ = static_cast<std::size_t>(std::clamp(max_depth, 0, kMaxDepth + 1));
    literal_ = {};
    string_ = {};
    // A byte-order mark is refused before the text is read. A NUL byte
    // needs no search of its own: no token, white space or string may hold
    // one, so the walk fails where it stands, as `parse` does.
    failed_ = text.starts_with("\xEF\xBB\xBF");
  }

  // A value: a scalar is read whole (string() or literal() gives it); an
  // object or array is opened, to be read with member() or element().
  [[nodiscard, gnu::always_inline]] bool value(Kind& kind) {
    if (failed_) return false;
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
      default:
        return scalar(kind);
    }
  }
  // The open object's next member up to its value: `more` false when the
  // object closed instead; string() gives the key.
  [[nodiscard]] bool member(bool& more) {
    if (!item('}', more) || !more) return !failed_;
    return key();
  }
  // The same, for a caller that expects the key `expected` (plain printable
  // ASCII without quote or backslash): spelled exactly so, with the colon
  // right after it, it is matched by one comparison; any other key is read
  // as member() reads it. is_expected() then tells whether the key is
  // `expected`, so the caller need not compare it again.
  [[nodiscard, gnu::always_inline]] bool member(bool& more, std::string_view expected) {
    expected_ = false;
    if (!item('}', more) || !more) return !failed_;
    const std::size_t colon = pos_ + expected.size() + 2;
    if (colon < text_.size() && text_[pos_] == '"' && text_[colon - 1] == '"' &&
        text_[colon] == ':' &&
        std::memcmp(text_.data() + pos_ + 1, expected.data(), expected.size()) == 0) {
      string_ = std::string_view(text_.data() + pos_ + 1, expected.size());
      pos_ = colon + 1;
      expected_ = true;
      return true;
    }
    if (!key()) return false;
    expected_ = string_ == expected;
    return true;
  }
  [[nodiscard]] bool is_expected() const { return expected_; }
  // The open array's next element up to its value: `more` false when the
  // array closed instead.
  [[nodiscard]] bool element(bool& more) { return item(']', more); }
  // After value(kind): reads past the rest of that value.
  [[nodiscard]] bool skip(Kind kind);
  // A whole value, unread.
  [[nodiscard]] bool skip_value() {
    Kind kind;
    return value(kind) && skip(kind);
  }
  // The same, handing out the value's text, to be read on its own.
  [[nodiscard]] bool skip_value(std::string_view& text) {
    const std::size_t from = pos_;
    if (!skip_value()) return false;
    text = text_.substr(from, pos_ - from);
    return true;
  }
  // After the top value: true when only white space follows it.
  [[nodiscard]] bool end() {
    if (failed_) return false;
    return peek() == -1 || fail();
  }

  // The decoded text of the last key or string, valid until the next call.
  [[nodiscard]] std::string_view string() const { return string_; }
  // Whether that text is a view of the text being read, valid until the
  // next reset, as it is for a string of plain printable ASCII.
  [[nodiscard]] bool string_in_text() const { return string_.data() != decoded_.data(); }
  // The text of the last number.
  [[nodiscard]] std::string_view literal() const { return literal_; }
  // Where the reader stands in the text: just past the last token it read.
  // Taken before value() and after the value's end, it brackets the value's
  // text, white space before it included.
  [[nodiscard]] std::size_t offset() const { return pos_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // The byte after any white space, or none at the end. In a compact text
  // a token follows a token directly: that byte is told without the loop.
  [[gnu::always_inline]] int peek() {
    if (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c > ' ') return c;
    }
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  }

  // A string of plain printable ASCII is cut here, the common case; the
  // lexer takes every other one from where it starts, so each of its rules
  // holds.
  bool lex_string() {
    std::size_t at = pos_ + 1;
    while (at < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++at;
    }
    if (at < text_.size() && text_[at] == '"') {
      string_ = std::string_view(text_.data() + pos_ + 1, at - pos_ - 1);
      pos_ = at + 1;
      return true;
    }
    return lex_other_string();
  }
  bool lex_other_string();
  // A number or a word, or the end; fails the reader on anything else.
  bool scalar(Kind& kind);

  // A key and its colon.
  bool key() {
    if (peek() != '"' || !lex_string() || peek() != ':') return fail();
    ++pos_;
    return true;
  }

  bool open() {
    if (depth_ >= max_depth_) return false;
    ++depth_;
    fresh_ = true;
    ++pos_;
    return true;
  }

  // Before the next item of the open container: its close (more false), or
  // the comma that must come between two items.
  [[gnu::always_inline]] bool item(char close, bool& more) {
    if (failed_) return false;
    const int c = peek();
    if (c == close) {
      ++pos_;
      --depth_;
      fresh_ = false;  // the container it closed was an item of the one around it
      more = false;
      return true;
    }
    more = true;
    if (fresh_) {
      fresh_ = false;
      return true;
    }
    if (c != ',') return fail();
    ++pos_;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // The innermost open container has no item yet. One flag does for every
  // level: any container but the innermost holds an item, the one open.
  bool fresh_ = false;
  std::size_t max_depth_ = kMaxDepth;
  bool failed_ = false;
  bool expected_ = false;     // the last key was the one member() expected
  std::string_view literal_;  // of the last number
  std::string_view string_;   // of the last key or string
  std::string decoded_;       // a string the lexer decoded
};

// The keys a walk reads in one object, by their number there, each allowed
// once: a walk that meets a repeat leaves the text to the tree, whose rule
// for a repeated key decides.
class SeenKeys {
 public:
  [[nodiscard]] bool first(unsigned key) {
    const unsigned bit = 1u << key;
    if (bits_ & bit) return false;
    bits_ |= bit;
    return true;
  }

 private:
  unsigned bits_ = 0;
};

}  // namespace qel::json
