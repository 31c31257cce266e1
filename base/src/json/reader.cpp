#include "qel/json/reader.hpp"

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lexer.hpp"
#include "qel/json/to_value.hpp"
#include "qel/json/value.hpp"

namespace qel::json {
namespace {

using reading::Lexer;
using reading::Token;
using reading::TokenKind;

ReadFault fault_at(std::string_view text, std::string reason, std::size_t offset) {
  ReadFault fault;
  fault.reason = std::move(reason);
  fault.offset = offset;
  const std::string_view before = text.substr(0, offset);
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++fault.line;
      line_start = i + 1;
    }
  }
  fault.column = offset - line_start + 1;
  return fault;
}

// A byte-order mark is not white space, and a NUL byte ends many a text
// early on its way here: both are refused before the text is read.
std::optional<ReadFault> refuse_before_reading(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fault_at(text, "byte-order mark", 0);
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) return fault_at(text, "NUL byte", nul);
  return std::nullopt;
}

// What the parser accepts as the next token.
enum class Expect {
  Value,         // at the top, after ':' and after ',' in an array
  ValueOrClose,  // just after '['
  Key,           // after ',' in an object
  KeyOrClose,    // just after '{'
  Colon,         // after a key
  CommaOrClose,  // after a value inside a container
};

const char* expectation(Expect expect, bool in_array) {
  switch (expect) {
    case Expect::Value:
      return "expected a value";
    case Expect::ValueOrClose:
      return "expected a value or ']'";
    case Expect::Key:
      return "expected a string key";
    case Expect::KeyOrClose:
      return "expected a string key or '}'";
    case Expect::Colon:
      return "expected ':'";
    case Expect::CommaOrClose:
      return in_array ? "expected ',' or ']'" : "expected ',' or '}'";
  }
  return "unexpected token";
}

// Builds the pair tree: every member of an object is kept, a repeated key
// included. Parents never grow while a child is open, so the pointers in
// `open_` stay valid.
class NodeBuilder {
 public:
  using Tree = Node;

  [[nodiscard]] bool empty() const { return open_.empty(); }
  [[nodiscard]] std::size_t depth() const { return open_.size(); }
  [[nodiscard]] bool in_array() const {
    return !open_.empty() && open_.back()->kind == Node::Kind::Array;
  }
  void key(std::string&& key) { key_ = std::move(key); }
  void scalar(Node&& node) { place(std::move(node)); }
  void open(bool array) {
    Node node;
    node.kind = array ? Node::Kind::Array : Node::Kind::Object;
    open_.push_back(place(std::move(node)));
  }
  void close() { open_.pop_back(); }
  Node take() { return std::move(root_); }

 private:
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

  Node root_;
  std::vector<Node*> open_;
  std::string key_;
};

// Builds the value straight away, without the pair tree in between. A
// repeated key keeps its first place and takes the last value. Small objects
// find a repeat by looking through their members; an object that grows past
// kIndexFrom members gets an index, so large objects stay linear.
//
// An open object gathers its members in a vector of its own and takes them
// when it closes: the object's own member vector holds constant keys, so
// growing it copies every member's whole tree, where this one moves them.
class ValueBuilder {
 public:
  using Tree = Value;

  [[nodiscard]] bool empty() const { return depth_ == 0; }
  [[nodiscard]] std::size_t depth() const { return depth_; }
  [[nodiscard]] bool in_array() const { return depth_ != 0 && top().value->is_array(); }
  void key(std::string&& key) { key_ = std::move(key); }
  void scalar(Node&& node) { *slot() = to_value(std::move(node)); }
  void open(bool array) {
    Value* value = slot();
    *value = array ? Value::array() : Value::object();
    if (depth_ == open_.size()) open_.emplace_back();
    open_[depth_].value = value;
    ++depth_;
  }
  void close() {
    Open& closing = top();
    if (closing.value->is_object()) settle(closing);
    --depth_;
  }
  Value take() { return std::move(root_); }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  using Members = Value::object_t::Container;
  using Gathered = std::vector<std::pair<std::string, Value>>;

  // One level of nesting; kept when it closes, so the next container at
  // that depth reuses its member vector.
  struct Open {
    Value* value = nullptr;
    Gathered members;
    std::unordered_map<std::string, std::size_t> index;  // filled once the object is large
  };

  [[nodiscard]] const Open& top() const { return open_[depth_ - 1]; }
  Open& top() { return open_[depth_ - 1]; }

  // Where the next value goes: the root, the end of the open array, or the
  // member named by the last key.
  Value* slot() {
    if (depth_ == 0) return &root_;
    Open& parent = top();
    if (parent.value->is_array()) {
      auto& items = parent.value->get_ref<Value::array_t&>();
      items.emplace_back();
      return &items.back();
    }
    Gathered& members = parent.members;
    if (auto found = find(parent)) {
      Value& repeated = members[*found].second;
      repeated = Value();
      return &repeated;
    }
    members.emplace_back(std::move(key_), Value());
    if (!parent.index.empty()) {
      parent.index.emplace(members.back().first, members.size() - 1);
    } else if (members.size() == kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i) parent.index.emplace(members[i].first, i);
    }
    return &members.back().second;
  }

  std::optional<std::size_t> find(const Open& parent) const {
    if (!parent.index.empty()) {
      auto found = parent.index.find(key_);
      if (found == parent.index.end()) return std::nullopt;
      return found->second;
    }
    for (std::size_t i = 0; i < parent.members.size(); ++i) {
      if (parent.members[i].first == key_) return i;
    }
    return std::nullopt;
  }

  // Moves the gathered members into the closing object. A large object's
  // index goes with it, so that small objects after it do not clear its
  // buckets.
  static void settle(Open& closing) {
    auto& members = static_cast<Members&>(closing.value->get_ref<Value::object_t&>());
    members.reserve(closing.members.size());
    for (auto& [name, member] : closing.members) {
      members.emplace_back(std::move(name), std::move(member));
    }
    closing.members.clear();
    if (!closing.index.empty()) closing.index = {};
  }

  Value root_;
  // A deque, so that opening a deeper level never moves the open ones.
  std::deque<Open> open_;
  std::size_t depth_ = 0;
  std::string key_;
};

// The grammar, without recursion, over either builder.
template <class Builder>
class Parser {
 public:
  explicit Parser(std::string_view text, const ReadOptions& options = {})
      : text_(text),
        lexer_(text, options.replace_lone_surrogates),
        max_depth_(static_cast<std::size_t>(options.max_depth < 0 ? 0 : options.max_depth)),
        values_left_(options.max_values) {}

  ReadResult<typename Builder::Tree> run() && {
    Expect expect = Expect::Value;
    for (;;) {
      Token token;
      if (!lexer_.next(token)) return fail(lexer_.fault().reason, lexer_.fault().offset);
      if (token.kind == TokenKind::End) return fail("unexpected end of input", token.start);
      const bool in_array = builder_.in_array();
      const auto refuse = [&] { return fail(expectation(expect, in_array), token.start); };
      switch (expect) {
        case Expect::Value:
        case Expect::ValueOrClose:
          if (expect == Expect::ValueOrClose && token.kind == TokenKind::EndArray) {
            builder_.close();
            break;
          }
          if (!is_value_start(token.kind)) return refuse();
          if (auto fault = take_value(token)) return std::move(*fault);
          break;
        case Expect::Key:
        case Expect::KeyOrClose:
          if (expect == Expect::KeyOrClose && token.kind == TokenKind::EndObject) {
            builder_.close();
            break;
          }
          if (token.kind != TokenKind::String) return refuse();
          builder_.key(lexer_.take_string());
          expect = Expect::Colon;
          continue;
        case Expect::Colon:
          if (token.kind != TokenKind::Colon) return refuse();
          expect = Expect::Value;
          continue;
        case Expect::CommaOrClose:
          if (token.kind == TokenKind::Comma) {
            expect = in_array ? Expect::Value : Expect::Key;
            continue;
          }
          if (token.kind != (in_array ? TokenKind::EndArray : TokenKind::EndObject)) {
            return refuse();
          }
          builder_.close();
          break;
      }
      // A value was placed, or a container opened or closed.
      if (builder_.empty()) break;
      if (just_opened_) {
        expect = builder_.in_array() ? Expect::ValueOrClose : Expect::KeyOrClose;
        just_opened_ = false;
      } else {
        expect = Expect::CommaOrClose;
      }
    }
    const std::size_t after = lexer_.skip_space();
    if (after != text_.size()) return fail("unexpected text after the value", after);
    return builder_.take();
  }

 private:
  static bool is_value_start(TokenKind kind) {
    switch (kind) {
      case TokenKind::BeginArray:
      case TokenKind::BeginObject:
      case TokenKind::String:
      case TokenKind::Number:
      case TokenKind::True:
      case TokenKind::False:
      case TokenKind::Null:
        return true;
      default:
        return false;
    }
  }

  ReadFault fail(std::string reason, std::size_t offset) const {
    return fault_at(text_, std::move(reason), offset);
  }

  // Places the value that `token` begins; a container stays open.
  std::optional<ReadFault> take_value(const Token& token) {
    Node node;
    if (values_left_ == 0) return fail("more values than the reader allows", token.start);
    --values_left_;
    switch (token.kind) {
      case TokenKind::BeginArray:
      case TokenKind::BeginObject:
        if (builder_.depth() >= max_depth_) {
          return fail("nesting deeper than " + std::to_string(max_depth_) + " levels", token.start);
        }
        builder_.open(token.kind == TokenKind::BeginArray);
        just_opened_ = true;
        return std::nullopt;
      case TokenKind::String:
        node.kind = Node::Kind::String;
        node.string = lexer_.take_string();
        break;
      case TokenKind::Number:
        if (!reading::number_value(text_.substr(token.start, token.end - token.start), node)) {
          return fail("number out of range", token.start);
        }
        break;
      case TokenKind::True:
      case TokenKind::False:
        node.kind = Node::Kind::Bool;
        node.boolean = token.kind == TokenKind::True;
        break;
      default:  // null
        break;
    }
    builder_.scalar(std::move(node));
    return std::nullopt;
  }

  std::string_view text_;
  Lexer lexer_;
  Builder builder_;
  std::size_t max_depth_ = kMaxDepth;
  std::size_t values_left_;
  bool just_opened_ = false;
};

}  // namespace

std::string ReadFault::at_byte() const {
  return reason + " at byte " + std::to_string(offset);
}

std::string ReadFault::at_line_column() const {
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ReadResult<Node> parse_pairs_located(std::string_view text) {
  if (auto refusal = refuse_before_reading(text)) return std::move(*refusal);
  return Parser<NodeBuilder>(text).run();
}

ReadResult<Value> parse_located(std::string_view text) {
  return parse_located(text, ReadOptions{});
}

ReadResult<Value> parse_located(std::string_view text, const ReadOptions& options) {
  if (auto refusal = refuse_before_reading(text)) return std::move(*refusal);
  return Parser<ValueBuilder>(text, options).run();
}

Result<Node> parse_pairs(std::string_view text) {
  ReadResult<Node> pairs = parse_pairs_located(text);
  if (!pairs) return fail(pairs.fault().at_byte());
  return std::move(pairs).value();
}

Result<Value> parse(std::string_view text) {
  return parse(text, ReadOptions{});
}

Result<Value> parse(std::string_view text, const ReadOptions& options) {
  ReadResult<Value> value = parse_located(text, options);
  if (!value) return fail(value.fault().at_byte());
  return std::move(value).value();
}

}  // namespace qel::json
