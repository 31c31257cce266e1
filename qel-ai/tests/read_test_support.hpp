#pragma once
// Small helpers the AI record tests share: read a text through a record
// reader, and write a record back as text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "readers.hpp"

namespace qel::ai::testing {

inline Node tree(std::string_view text) {
  auto node = json::parse_pairs(text);
  EXPECT_TRUE(node.ok()) << text << ": " << (node ? "" : node.error());
  return node ? std::move(node).value() : Node{};
}

// Reads `text` with `reader(Node&&, ReadContext&)` in the text family; a
// failure comes back as "path: cause".
template <class F>
auto read_text(std::string_view text, F&& reader, Family family = Family::Text)
    -> decltype(reader(std::declval<Node&&>(), std::declval<ReadContext&>())) {
  ReadContext context(family);
  auto result = reader(tree(text), context);
  if (!result) return context.located(std::move(result).take_error());
  return result;
}

inline std::string text_of(const json::Value& value) {
  return json::write(value);
}

}  // namespace qel::ai::testing
