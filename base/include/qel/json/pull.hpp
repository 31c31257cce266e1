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

class PullReader {
 public:
  enum class Token {
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    Key,  // an object's key: take_string() gives it
    String,
    Number,  // literal() gives its text
    True,
    False,
    Null,
    End,  // the value is complete and only white space follows it
  };

  PullReader();
  ~PullReader();
  PullReader(PullReader&&) noexcept;
  PullReader& operator=(PullReader&&) noexcept;

  // Starts on a new text, borrowed until the next reset; the reader's
  // buffers are kept for it.
  void reset(std::string_view text);

  // The next token; false when the text is not JSON by `parse`'s rules
  // (every later call is false too).
  [[nodiscard]] bool next(Token& token);
  // The decoded text of the last Key or String, valid until the next call.
  [[nodiscard]] std::string_view string() const;
  // The text of the last Number.
  [[nodiscard]] std::string_view literal() const;
  // After a value's first token: reads past the rest of that value.
  [[nodiscard]] bool skip(Token first);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qel::json
