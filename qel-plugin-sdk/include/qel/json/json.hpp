#pragma once
// The JSON reader and writer every plug-in and the AI library share.
//
// Reading is strict RFC 8259: one value, then only space, tab, line feed or
// carriage return; no byte-order mark; arrays and objects nest at most 127
// deep (the outermost counts as depth 1). Numbers are sorted into three
// classes: unsigned 64-bit (non-negative integer literal that fits), signed
// 64-bit (negative integer literal that fits), float (a fraction, an
// exponent, an integer beyond 64 bits, and -0). A number beyond the range of
// a 64-bit float fails the read.
//
// Writing is compact, escapes only what JSON requires (other control
// characters as lower-case \u00xx), writes floats in the shortest form that
// reads back the same and always with a fraction or exponent, writes a
// non-finite float as null and replaces ill-formed UTF-8 with U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel/result.hpp"

namespace qel::json {

using Value = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 127;

// A parsed text in which every object keeps all its (key, value) pairs in
// text order, a repeated key included, so that a record reader can see the
// repetition. Only the member matching `kind` is meaningful.
struct Node {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0.0;
  std::string string;
  std::vector<Node> items;                            // Kind::Array
  std::vector<std::pair<std::string, Node>> members;  // Kind::Object, text order

  // Declared here and defaulted after the class: clang would otherwise
  // instantiate the member vectors' constexpr special members while Node is
  // still incomplete.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  bool is_number() const {
    return kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Float;
  }
};

inline Node::Node() = default;
inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::~Node() = default;

// A failed read says what went wrong and at which byte offset (counted from
// 0), for example "expected ',' or '}' at byte 12".

// Reads a text keeping every pair (repeated keys visible).
Result<Node> parse_pairs(std::string_view text);

// Reads a text into a value; a repeated key keeps its later value at the
// place of its first occurrence.
Result<Value> parse(std::string_view text);

// Builds the value of a pair tree with the same later-wins rule.
Value to_value(const Node& node);
Value to_value(Node&& node);

// Writes a value as compact text.
std::string write(const Value& value);

// Appends a JSON string literal (quotes included) to `out`.
void write_string(std::string_view text, std::string& out);

// Name of a value's JSON type as error texts use it: "null", "boolean",
// "integer", "float", "string", "array", "object".
const char* type_name(const Value& value);
const char* type_name(Node::Kind kind);

}  // namespace qel::json
