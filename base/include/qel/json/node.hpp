#pragma once
// A parsed text in which every object keeps all its (key, value) pairs in
// text order, a repeated key included, so that a record reader can see the
// repetition. Only the member matching `kind` is meaningful.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::json {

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

  [[nodiscard]] bool is_number() const {
    return kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Float;
  }
};

inline Node::Node() = default;
inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::~Node() = default;

}  // namespace qel::json
