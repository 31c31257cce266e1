// Field tables of the four content blocks and the reading of the tagged
// union over them.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "qel/ai/content.hpp"
#include "readers.hpp"
#include "record.hpp"

namespace qel::ai {
namespace {

// In ContentKind order.
constexpr std::array<std::string_view, 4> kContentKindNames = {"text", "thinking", "image",
                                                               "toolCall"};

// A block record's own "type": it may be absent, but when present it must be
// the record's kind, so null fails (a defaulted field hands null on).
template <class R, ContentKind K>
Status own_tag(Node&& value, R&, ReadContext&) {
  // The kind's number is the index into the name table, so each instantiation accepts exactly one
  // text; for ContentKind::Image, index 2, that is "image".
  return expect_tag(value, kContentKindNames[static_cast<std::size_t>(K)]);
}

// The "type" entry matters when a block is read on its own. When the block was picked by its tag,
// the tag key is skipped by the object pass, and a Required entry would then be reported as
// missing, so it has to stay Defaulted.
constexpr Field<TextContent> kTextFields[] = {
    {"type", FieldKind::Defaulted, &own_tag<TextContent, ContentKind::Text>},
    {"text", FieldKind::Required, &into<&TextContent::text, read_string>},
    {"textSignature", FieldKind::Optional, &into<&TextContent::textSignature, read_string>},
};
constexpr Record<TextContent> kText{"TextContent", kTextFields};

// Optional and Defaulted differ on null: a null "thinkingSignature" counts as absent, while a null
// "redacted" is still handed to read_bool. An absent "redacted" leaves the member as the struct
// initialized it.
constexpr Field<ThinkingContent> kThinkingFields[] = {
    {"type", FieldKind::Defaulted, &own_tag<ThinkingContent, ContentKind::Thinking>},
    {"thinking", FieldKind::Required, &into<&ThinkingContent::thinking, read_string>},
    {"thinkingSignature", FieldKind::Optional,
     &into<&ThinkingContent::thinkingSignature, read_string>},
    {"redacted", FieldKind::Defaulted, &into<&ThinkingContent::redacted, read_bool>},
};
constexpr Record<ThinkingContent> kThinking{"ThinkingContent", kThinkingFields};

// Absent required keys are looked for in table order once all pairs are read, so an image object
// lacking both reports "data" first.
constexpr Field<ImageContent> kImageFields[] = {
    {"type", FieldKind::Defaulted, &own_tag<ImageContent, ContentKind::Image>},
    {"data", FieldKind::Required, &into<&ImageContent::data, read_string>},
    {"mimeType", FieldKind::Required, &into<&ImageContent::mimeType, read_string>},
};
constexpr Record<ImageContent> kImage{"ImageContent", kImageFields};

// The trailing underscore in namespace_ is there because namespace is a C++ keyword; the key in
// the JSON has none.
constexpr Field<ToolCall> kToolCallFields[] = {
    {"type", FieldKind::Defaulted, &own_tag<ToolCall, ContentKind::ToolCall>},
    {"id", FieldKind::Required, &into<&ToolCall::id, read_string>},
    {"name", FieldKind::Required, &into<&ToolCall::name, read_string>},
    {"arguments", FieldKind::Required, &free_form_into<&ToolCall::arguments>},
    {"thoughtSignature", FieldKind::Optional, &into<&ToolCall::thoughtSignature, read_string>},
    {"namespace", FieldKind::Optional, &into<&ToolCall::namespace_, read_string>},
};
constexpr Record<ToolCall> kToolCall{"ToolCall", kToolCallFields};

constexpr std::string_view kContentExpecting = "internally tagged enum Content";

// The tag names the member; blocks collected whole for untagged reading
// (user content) also take the member's index.
Result<ContentKind> tag_kind(const Node& tag, bool index_allowed) {
  if (tag.kind == Node::Kind::String) return content_kind_from_name(tag.string);
  // With an index allowed, 2 gives ContentKind::Image, while 4 equals the table size and ends in
  // the range error below.
  if (index_allowed && tag.kind == Node::Kind::Unsigned) {
    if (tag.unsigned_value < kContentKindNames.size()) {
      return static_cast<ContentKind>(tag.unsigned_value);
    }
    // The upper bound 4 is typed into the message, whereas the check above takes it from the
    // table, so a fifth kind needs both changed.
    return fail("invalid value: integer `" + std::to_string(tag.unsigned_value) +
                "`, expected variant index 0 <= i < 4");
  }
  // An unsigned tag also ends here when index_allowed is false, so it is reported as a wrong type
  // and not as a number out of range.
  return invalid_type(tag, "variant identifier");
}

// Lifts the result for one concrete block type into the Content variant, so that the branches of
// read_block share one return type. An error is moved on unchanged.
template <class R>
Result<Content> member(Node&& value, const TagSplit& split, const Record<R>& record,
                       ReadContext& context) {
  auto block = read_tagged_member(std::move(value), split, record, context);
  if (!block) return std::move(block).take_error();
  return Content(std::move(block).value());
}

// The tag is looked up first without giving `value` away; only the branch chosen by the kind moves
// it into the record reader. The kind must therefore be settled before that move.
Result<Content> read_block(Node&& value, ReadContext& context, bool index_allowed) {
  auto split = split_tag(value, "type", kContentExpecting, context);
  if (!split) return std::move(split).take_error();
  auto kind = tag_kind(*split->tag, index_allowed);
  if (!kind) return std::move(kind).take_error();
  switch (*kind) {
    case ContentKind::Text:
      return member(std::move(value), *split, kText, context);
    case ContentKind::Thinking:
      return member(std::move(value), *split, kThinking, context);
    case ContentKind::Image:
      return member(std::move(value), *split, kImage, context);
    case ContentKind::ToolCall:
      return member(std::move(value), *split, kToolCall, context);
  }
  // The four cases all return, and tag_kind yields only those four values, so this line just gives
  // the function a result on its last path.
  return fail("unreachable content kind");
}

}  // namespace

// There is no range check: `kind` must be one of the four enumerators.
std::string_view content_kind_name(ContentKind kind) {
  return kContentKindNames[static_cast<std::size_t>(kind)];
}

// The match is exact, including case: "toolCall" is found at index 3 and becomes the enumerator
// with value 3, while "toolcall" gives the unknown-variant error.
Result<ContentKind> content_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kContentKindNames.size(); ++i) {
    if (name == kContentKindNames[i]) return static_cast<ContentKind>(i);
  }
  return unknown_variant(name, kContentKindNames);
}

// Only a text tag is accepted here; {"type": 0} fails with a type error.
Result<Content> read_content_block(Node&& value, ReadContext& context) {
  return read_block(std::move(value), context, false);
}

// Here {"type": 1, ...} is read as a thinking block, just like {"type": "thinking", ...}.
Result<Content> read_buffered_content_block(Node&& value, ReadContext& context) {
  return read_block(std::move(value), context, true);
}

// Reads the record directly without splitting off a tag, since the type is already known. A "type"
// key may be left out; if present, own_tag checks it.
Result<ToolCall> read_tool_call(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kToolCall, context);
}

}  // namespace qel::ai
