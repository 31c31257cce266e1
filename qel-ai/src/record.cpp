/*
 * Finds the tag of an internally tagged value and words the causes for wrong array lengths and
 * oversized tables. The split points into the caller's tree, so the tag must be read before the
 * node is consumed.
 */
#include "record.hpp"

#include <string>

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
    if (tag && context.family() == Family::Text) {
      // Among the object failures here, only a repeated tag puts its key in the path; a missing
      // one is reported at the object itself.
      context.prepend_key(tag_key);
      return duplicate_field(tag_key);
    }
    tag = &member;
  }
  if (!tag) return missing_field(tag_key);
  return TagSplit{tag, tag_key};
}

namespace detail {

Error too_many_fields() {
  return fail("record table holds more than " + std::to_string(kMaxFields) + " fields");
}

std::string struct_name(std::string_view record_name) {
  return "struct " + std::string(record_name);
}

Error too_long(std::size_t length, std::size_t fields, LengthStyle style) {
  if (style == LengthStyle::Array) return invalid_length(length, "fewer elements in array");
  return invalid_length(length, std::to_string(fields) + " elements in sequence");
}

// Position 2, name Request and 3 fields give "invalid length 2, expected struct Request with 3
// elements".
Error too_short(std::size_t position, std::string_view record_name, std::size_t fields) {
  return invalid_length(position,
                        struct_name(record_name) + " with " + std::to_string(fields) + " elements");
}

}  // namespace detail
}  // namespace qel::ai
