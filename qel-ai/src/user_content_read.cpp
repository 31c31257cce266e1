#include "qel/ai/message.hpp"
#include "qel/ai/record.hpp"

namespace qel::ai {

// Untagged: the first form that reads wins, and a failure names neither form
// nor the block that failed.
Result<UserContent> read_user_content(const Node& value, ReadContext&) {
  if (value.kind == Node::Kind::String) return UserContent(value.string);
  if (value.kind == Node::Kind::Array) {
    std::vector<Content> blocks;
    blocks.reserve(value.items.size());
    // The failed attempt's path must not leak into the caller's context.
    ReadContext attempt(Family::Value);
    for (const Node& item : value.items) {
      auto block = read_buffered_content_block(item, attempt);
      if (!block) break;
      blocks.push_back(std::move(block).value());
    }
    if (blocks.size() == value.items.size()) return UserContent(std::move(blocks));
  }
  return fail("data did not match any variant of untagged enum UserContent");
}

}  // namespace qel::ai
