#pragma once
// What the stdio reader must know of an incoming line before it decides to
// keep it: the top-level members that say what kind of message it is, and
// what its tree would cost. One pass of the pull reader finds them without
// building the tree, so a line nobody keeps costs its text and no more.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::mcp {

struct Envelope {
  // The text is one JSON object; when false, nothing below is set.
  bool is_object = false;
  // A repeated key counts with its later value, as the tree keeps it.
  std::optional<std::string> jsonrpc;  // when a string
  bool has_method = false;
  std::optional<std::string> method;  // when a string
  // The id's JSON text, when there is one, and its number when it is a
  // plain non-negative integer (the only ids a request of ours carries).
  std::optional<std::string_view> id_text;
  std::optional<uint64_t> id_number;
  bool has_result = false;
  // The result's JSON text, the later one of a repeated key, as the tree
  // keeps it.
  std::optional<std::string_view> result_text;
  bool has_error = false;
  // Every object, array and scalar of the text, and the bytes of its keys
  // and strings as read.
  size_t values = 0;
  size_t string_bytes = 0;

  // Bytes the parsed tree of the text is expected to take, counted high
  // (a slot and its share of the container per value, plus string bytes).
  [[nodiscard]] size_t tree_cost() const;
  // The message checks a tree would pass: JSON-RPC 2.0 and no method beside
  // a result or an error.
  [[nodiscard]] bool passes_message_check() const;
};

// `text`: one message, JSON white space around it allowed; borrowed by
// the envelope's id_text and result_text.
[[nodiscard]] Envelope read_envelope(std::string_view text);

}  // namespace qel::mcp
