/*
 * Reads JSON text into a tree of nodes, or answers the first fault with its byte offset, line and
 * column. Each public parse call goes the same way: two early refusals, then a token loop that
 * tracks what may come next and keeps the open containers on a stack of its own. The plain and
 * located forms differ only in how a fault is reported; the Value forms convert the finished tree
 * as a last step.
 */
#include "qel/json/reader.hpp"

#include <optional>
#include <vector>

#include "lexer.hpp"
#include "qel/json/to_value.hpp"
#include "qel/json/value.hpp"

namespace qel::json {
namespace {

using reading::Lexer;
using reading::Token;
using reading::TokenKind;

// Line and column come from the newlines before `offset`; the column counts bytes from 1. In
// "[1,\n x]" the x is at offset 5 and its line starts at 4, so the column is 5 - 4 + 1 = 2.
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

// `in_array` matters only for CommaOrClose, where the closing bracket named depends on the
// container.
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

// Builds the pair tree without recursion: `open_` holds the containers not
// yet closed, innermost last.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), lexer_(text) {}

  // Each turn takes one token. A `continue` sets the next expectation itself; a `break` leaves it
  // to the code after the switch. For {"a":[]} the expectations run Value, KeyOrClose, Colon,
  // Value, ValueOrClose, CommaOrClose, and the last brace empties the stack and ends the loop.
  ReadResult<Node> run() && {
    Expect expect = Expect::Value;
    for (;;) {
      Token token;
      if (!lexer_.next(token)) return fail(lexer_.fault().reason, lexer_.fault().offset);
      if (token.kind == TokenKind::End) return fail("unexpected end of input", token.start);
      const bool in_array = !open_.empty() && open_.back()->kind == Node::Kind::Array;
      const auto refuse = [&] { return fail(expectation(expect, in_array), token.start); };
      switch (expect) {
        case Expect::Value:
        case Expect::ValueOrClose:
          // A close is taken only straight after the opening bracket, so "[]" passes while "[1,]"
          // is refused at byte 3 with "expected a value".
          if (expect == Expect::ValueOrClose && token.kind == TokenKind::EndArray) {
            open_.pop_back();
            break;
          }
          if (!is_value_start(token.kind)) return refuse();
          if (auto fault = take_value(token)) return std::move(*fault);
          break;
        case Expect::Key:
        case Expect::KeyOrClose:
          if (expect == Expect::KeyOrClose && token.kind == TokenKind::EndObject) {
            open_.pop_back();
            break;
          }
          if (token.kind != TokenKind::String) return refuse();
          // The key waits in `key_` until place() moves it into the member. Since a container is
          // placed when it opens, keys inside it can reuse the field.
          key_ = lexer_.take_string();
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
          open_.pop_back();
          break;
      }
      // A value was placed, or a container opened or closed.
      if (open_.empty()) break;
      // The container on top is either new or has just received a value or seen a child close;
      // only the flag tells these apart.
      if (just_opened_) {
        expect =
            open_.back()->kind == Node::Kind::Array ? Expect::ValueOrClose : Expect::KeyOrClose;
        just_opened_ = false;
      } else {
        expect = Expect::CommaOrClose;
      }
    }
    // What follows the root is not read as a token, so any byte there other than white space gives
    // this one reason: "1 x" fails at byte 2.
    const std::size_t after = lexer_.skip_space();
    if (after != text_.size()) return fail("unexpected text after the value", after);
    return std::move(root_);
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

  // Answers the address where the node now lives, which take_value() pushes when the node is a
  // container.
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
    // Appended without a search for the key, so {"a":1,"a":2} keeps both members in text order.
    parent.members.emplace_back(std::move(key_), std::move(node));
    return &parent.members.back().second;
  }

  // Places the value that `token` begins; a container stays open.
  std::optional<ReadFault> take_value(const Token& token) {
    Node node;
    switch (token.kind) {
      case TokenKind::BeginArray:
      case TokenKind::BeginObject:
        // The stack size counts the containers around this one, so exactly kMaxDepth levels pass.
        // With a limit of 2, "[[" would meet sizes 0 and 1, and a third bracket would be refused.
        if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
          return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels", token.start);
        }
        node.kind = token.kind == TokenKind::BeginArray ? Node::Kind::Array : Node::Kind::Object;
        open_.push_back(place(std::move(node)));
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
      // run() lets only value starts through, so null is what is left; the untouched node stands
      // for it.
      default:  // null
        break;
    }
    place(std::move(node));
    return std::nullopt;
  }

  std::string_view text_;
  Lexer lexer_;
  Node root_;
  // Parents never grow while a child is open, so these pointers stay valid.
  std::vector<Node*> open_;
  std::string key_;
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
  return Parser(text).run();
}

ReadResult<Value> parse_located(std::string_view text) {
  ReadResult<Node> pairs = parse_pairs_located(text);
  if (!pairs) return pairs.fault();
  return to_value(std::move(pairs).value());
}

// The fault is flattened here to its reason and byte offset; a caller that needs line and column
// uses the located form.
Result<Node> parse_pairs(std::string_view text) {
  ReadResult<Node> pairs = parse_pairs_located(text);
  if (!pairs) return fail(pairs.fault().at_byte());
  return std::move(pairs).value();
}

Result<Value> parse(std::string_view text) {
  ReadResult<Node> pairs = parse_pairs_located(text);
  if (!pairs) return fail(pairs.fault().at_byte());
  return to_value(std::move(pairs).value());
}

}  // namespace qel::json
