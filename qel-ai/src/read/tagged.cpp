/*
 * Finds the tag of a tagged record, either the first item of an array or the member under the tag
 * key, and returns a pointer into the given node, which must outlive the result.
 */
#include "qel/ai/record.hpp"

namespace qel::ai {

Result<TagSplit> split_tag(const Node& value, std::string_view tag_key, std::string_view expecting,
                           ReadContext& context) {
  if (value.kind == Node::Kind::Array) {
    if (value.items.empty()) return invalid_length(0, expecting);
    return TagSplit{&value.items.front(), {}};
  }
  if (value.kind != Node::Kind::Object) return invalid_type(value, expecting);
  const Node* tag = nullptr;
  for (const auto& [key, member] : value.members) {
    if (key != tag_key) continue;
    // Only text reads refuse a repeated tag; in the Value family the loop goes on and the last one
    // wins.
    if (tag && context.family() == Family::Text) {
      context.prepend_key(tag_key);
      return duplicate_field(tag_key);
    }
    tag = &member;
  }
  if (!tag) return missing_field(tag_key);
  return TagSplit{tag, tag_key};
}

}  // namespace qel::ai
