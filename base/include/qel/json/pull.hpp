#pragma once
// A pull reader: a text's tokens one by one, for a reader that wants a few
// fields of a small document without building its tree. It holds the text to
// the grammar, the nesting limit and the number range of `parse`, token by
// token: it fails exactly where `parse` would fail, and `parse` then says
// why (a fault is no hot path, so its texts are not kept twice). Strings of
// plain printable ASCII are handed out as views of the text; every other
// string, number and word goes through the tree reader's own lexer.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qel::json {

// The reader asks for what the grammar allows next: a value, or the next
// member of the open object, or the next element of the open array; the
// punctuation between them is checked on the way. Every call after a
// failed one fails too.
class PullReader {
 public:
  enum class Kind { Object, Array, String, Number, True, False, Null };

  PullReader();
  ~PullReader();
  PullReader(PullReader&&) noexcept;
  PullReader& operator=(PullReader&&) noexcept;

  // Starts on a new text, borrowed until the next reset; the reader's
  // buffers are kept for it.
  void reset(std::string_view text);

  // A value: a scalar is read whole (string() or literal() gives it); an
  // object or array is opened, to be read with member() or element().
  [[nodiscard]] bool value(Kind& kind);
  // The open object's next member up to its value: `more` false when the
  // object closed instead; string() gives the key.
  [[nodiscard]] bool member(bool& more);
  // The open array's next element up to its value: `more` false when the
  // array closed instead.
  [[nodiscard]] bool element(bool& more);
  // After value(kind): reads past the rest of that value.
  [[nodiscard]] bool skip(Kind kind);
  // A whole value, unread.
  [[nodiscard]] bool skip_value();
  // After the top value: true when only white space follows it.
  [[nodiscard]] bool end();

  // The decoded text of the last key or string, valid until the next call.
  [[nodiscard]] std::string_view string() const;
  // The text of the last number.
  [[nodiscard]] std::string_view literal() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qel::json
