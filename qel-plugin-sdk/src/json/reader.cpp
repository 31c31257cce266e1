#include <optional>
#include <vector>

#include "qel/json/json.hpp"
#include "read_errors.hpp"
#include "text_cursor.hpp"

namespace qel::json {
namespace {

using reading::at_byte;
using reading::TextCursor;

// Builds the pair tree from nlohmann's SAX events; nlohmann lexes strictly,
// this adds the depth limit, the number classes and the error texts.
class PairsBuilder {
 public:
  PairsBuilder(std::string_view text, const char* const* cursor) : text_(text), cursor_(cursor) {}

  bool null() { return scalar(Node{}); }
  bool boolean(bool value) {
    Node node;
    node.kind = Node::Kind::Bool;
    node.boolean = value;
    return scalar(std::move(node));
  }
  bool number_unsigned(Value::number_unsigned_t value) {
    Node node;
    node.kind = Node::Kind::Unsigned;
    node.unsigned_value = value;
    return number(std::move(node));
  }
  bool number_integer(Value::number_integer_t value) {
    Node node;
    // nlohmann hands "-0" over as the integer 0; minus zero is a float.
    if (value == 0) {
      node.kind = Node::Kind::Float;
      node.float_value = -0.0;
    } else {
      node.kind = Node::Kind::Signed;
      node.signed_value = value;
    }
    return number(std::move(node));
  }
  bool number_float(Value::number_float_t value, const std::string&) {
    Node node;
    node.kind = Node::Kind::Float;
    node.float_value = value;
    return number(std::move(node));
  }
  bool string(std::string& value) {
    Node node;
    node.kind = Node::Kind::String;
    node.string = std::move(value);
    return scalar(std::move(node));
  }
  bool binary(Value::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(std::string& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t bytes_read, const std::string&,
                   const nlohmann::detail::exception& fault) {
    reading::ReadingState state;
    state.value_end = value_end_;
    if (!open_.empty()) {
      const Node& top = *open_.back();
      state.in_empty_object = top.kind == Node::Kind::Object && top.members.empty();
      state.in_empty_array = top.kind == Node::Kind::Array && top.items.empty();
    }
    error_ = reading::describe(text_, {bytes_read, fault.id, fault.what()}, state);
    return false;
  }

  Result<Node> finish(bool parsed) && {
    if (error_) return fail(std::move(*error_));
    if (!parsed) return fail(at_byte("unreadable JSON text", offset()));
    return std::move(root_);
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  Node* place(Node&& node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node& parent = *open_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(node));
      return &parent.items.back();
    }
    parent.members.emplace_back(std::move(key_), std::move(node));
    return &parent.members.back().second;
  }

  bool scalar(Node&& node) {
    place(std::move(node));
    if (open_.empty()) value_end_ = offset();
    return true;
  }

  // nlohmann has read one byte past a number to see where it ends.
  bool number(Node&& node) {
    place(std::move(node));
    if (open_.empty()) value_end_ = offset() - 1;
    return true;
  }

  bool open(Node::Kind kind) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = at_byte("nesting deeper than 127 levels", offset() - 1);
      return false;
    }
    Node node;
    node.kind = kind;
    open_.push_back(place(std::move(node)));
    return true;
  }

  bool close() {
    open_.pop_back();
    if (open_.empty()) value_end_ = offset();
    return true;
  }

  std::string_view text_;
  const char* const* cursor_;
  Node root_;
  // Parents never grow while a child is open, so these pointers stay valid.
  std::vector<Node*> open_;
  std::string key_;
  std::size_t value_end_ = reading::kNoOffset;
  std::optional<std::string> error_;
};

// nlohmann skips a byte-order mark and stops at a NUL byte as if the text
// ended there; both must fail the read instead.
std::optional<std::string> refuse_before_reading(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return at_byte("byte-order mark", 0);
  if (!text.empty() && text.front() == '\xEF') return at_byte("invalid literal", 0);
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) return at_byte("NUL byte", nul);
  return std::nullopt;
}

}  // namespace

Result<Node> parse_pairs(std::string_view text) {
  if (auto refusal = refuse_before_reading(text)) return fail(std::move(*refusal));
  const char* cursor = text.data();
  PairsBuilder builder(text, &cursor);
  const bool parsed =
      Value::sax_parse(TextCursor::reading(&cursor), TextCursor::end_at(text.data() + text.size()),
                       &builder, Value::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false);
  return std::move(builder).finish(parsed);
}

Result<Value> parse(std::string_view text) {
  Result<Node> pairs = parse_pairs(text);
  if (!pairs) return std::move(pairs).take_error();
  return to_value(std::move(pairs).value());
}

}  // namespace qel::json
