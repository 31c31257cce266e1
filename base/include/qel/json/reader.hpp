#pragma once
// The strict JSON reader.
//
// Reading is RFC 8259: one value, then only space, tab, line feed or carriage
// return; no byte-order mark, no NUL byte anywhere; arrays and objects nest at
// most `kMaxDepth` deep (the outermost counts as depth 1). Numbers are sorted
// into three classes: unsigned 64-bit (non-negative integer literal that
// fits), signed 64-bit (negative integer literal that fits), float (a
// fraction, an exponent, an integer beyond 64 bits, and -0). A number beyond
// the range of a 64-bit float fails the read; one too small for it reads as
// zero of its sign.
#include <cstddef>
#include <string>
#include <string_view>

#include "qel/json/fwd.hpp"
#include "qel/json/node.hpp"
#include "qel/result.hpp"

namespace qel::json {

inline constexpr int kMaxDepth = 127;

// Why and where a read failed.
struct ReadFault {
  std::string reason;      // "expected ',' or '}'", naming no place
  std::size_t offset = 0;  // byte offset of the fault, counted from 0
  std::size_t line = 1;    // counted from 1; a line ends at a line feed
  std::size_t column = 1;  // counted from 1, in bytes from the line's start

  // "<reason> at byte <offset>": the text that parse and parse_pairs fail with.
  [[nodiscard]] std::string at_byte() const;
  // "<reason> at line <line> column <column>".
  [[nodiscard]] std::string at_line_column() const;
};

// A read's outcome: the value, or the fault with its place.
template <class T>
using ReadResult = Result<T, ReadFault>;

// What a read accepts beyond strict JSON.
struct ReadOptions {
  // A \u escape of an unpaired UTF-16 surrogate reads as U+FFFD instead of
  // failing the read: JavaScript's JSON.stringify writes one for every lone
  // surrogate of a string, and UTF-8 cannot hold the surrogate itself.
  bool replace_lone_surrogates = false;
  // For a reader whose values come wrapped in a record of its own: arrays
  // and objects may nest this deep instead of kMaxDepth.
  int max_depth = kMaxDepth;
  // For a text from outside, whose parse must cost no more than what an
  // honest sender can send: at most this many values (each array, object
  // and scalar counts one) are read before the read fails.
  std::size_t max_values = static_cast<std::size_t>(-1);
};

// Reads a text keeping every pair (repeated keys visible).
[[nodiscard]] ReadResult<Node> parse_pairs_located(std::string_view text);
// Reads a text into a value; a repeated key keeps its later value at the
// place of its first occurrence.
[[nodiscard]] ReadResult<Value> parse_located(std::string_view text);
[[nodiscard]] ReadResult<Value> parse_located(std::string_view text, const ReadOptions& options);

// The same reads, failing with the fault's `at_byte()` text, for example
// "expected ',' or '}' at byte 12".
[[nodiscard]] Result<Node> parse_pairs(std::string_view text);
[[nodiscard]] Result<Value> parse(std::string_view text);
[[nodiscard]] Result<Value> parse(std::string_view text, const ReadOptions& options);

}  // namespace qel::json
