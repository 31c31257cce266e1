// Field tables of the three message records and the role dispatch of a
// conversation message.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "qel/ai/message.hpp"
#include "readers.hpp"
#include "record.hpp"

namespace qel::ai {
namespace {

constexpr std::string_view kUser = "user";
constexpr std::string_view kAssistant = "assistant";
constexpr std::string_view kToolResult = "toolResult";
constexpr std::array<std::string_view, 3> kRoles = {kUser, kAssistant, kToolResult};

template <class R, const std::string_view& Role>
Status role_field(Node&& value, R&, ReadContext&) {
  // Checks the tag and stores nothing: the record type already tells the role, so the record
  // parameter is there to fit the table's function signature.
  return expect_tag(value, Role);
}

Result<std::vector<Content>> read_blocks(Node&& value, ReadContext& context) {
  return read_list<Content>(std::move(value), context, read_content_block);
}

Result<std::vector<std::string>> read_strings(Node&& value, ReadContext& context) {
  // `read_string` takes no context, so the lambda drops the one the list reader passes.
  return read_list<std::string>(std::move(value), context, [](Node&& item, ReadContext&) {
    return read_string(std::move(item));
  });
}

constexpr Field<UserMessage> kUserFields[] = {
    {"role", FieldKind::Required, &role_field<UserMessage, kUser>},
    {"content", FieldKind::Required, &into<&UserMessage::content, read_user_content>},
    {"timestamp", FieldKind::Required, &into<&UserMessage::timestamp, read_i64>},
};
// The `false` turns off the positional form that the assistant record below keeps.
constexpr Record<UserMessage> kUserMessage{"UserMessage", kUserFields, false};

using A = AssistantMessage;
constexpr Field<A> kAssistantFields[] = {
    {"role", FieldKind::Required, &role_field<A, kAssistant>},
    {"content", FieldKind::Required, &into<&A::content, read_blocks>},
    {"api", FieldKind::Required, &into<&A::api, read_api>},
    {"provider", FieldKind::Required, &into<&A::provider, read_string>},
    {"model", FieldKind::Required, &into<&A::model, read_string>},
    {"responseModel", FieldKind::Optional, &into<&A::responseModel, read_string>},
    {"responseId", FieldKind::Optional, &into<&A::responseId, read_string>},
    {"usage", FieldKind::Required, &into<&A::usage, read_usage>},
    {"stopReason", FieldKind::Required, &into<&A::stopReason, read_stop_reason>},
    {"deferred", FieldKind::Optional, &into<&A::deferred, read_deferred_handle>},
    {"errorMessage", FieldKind::Optional, &into<&A::errorMessage, read_string>},
    {"rawStopReason", FieldKind::Optional, &into<&A::rawStopReason, read_string>},
    {"endTurn", FieldKind::Optional, &into<&A::endTurn, read_bool>},
    {"timestamp", FieldKind::Required, &into<&A::timestamp, read_i64>},
};
// The only message record with a positional form: it is also read on its
// own from values the providers' code built.
constexpr Record<A> kAssistantMessage{"AssistantMessage", kAssistantFields};

using T = ToolResultMessage;
// `details` is kept as free-form JSON rather than read into a type. `addedToolNames` is Defaulted
// because the writer leaves the key out when the list is empty.
constexpr Field<T> kToolResultFields[] = {
    {"role", FieldKind::Required, &role_field<T, kToolResult>},
    {"toolCallId", FieldKind::Required, &into<&T::toolCallId, read_string>},
    {"toolName", FieldKind::Required, &into<&T::toolName, read_string>},
    {"content", FieldKind::Required, &into<&T::content, read_blocks>},
    {"details", FieldKind::Optional, &free_form_into<&T::details>},
    {"usage", FieldKind::Optional, &into<&T::usage, read_usage>},
    {"addedToolNames", FieldKind::Defaulted, &into<&T::addedToolNames, read_strings>},
    {"isError", FieldKind::Required, &into<&T::isError, read_bool>},
    {"timestamp", FieldKind::Required, &into<&T::timestamp, read_i64>},
};
constexpr Record<T> kToolResultMessage{"ToolResultMessage", kToolResultFields, false};

// The value family keeps the later of repeated keys.
const Node* last_member(const Node& object, std::string_view key) {
  // The scan runs to the end without a break: for a role given as "user" and then as "assistant"
  // it ends on "assistant". The pointer leads into `object.members`, so it must not be used once
  // the object has been moved from.
  const Node* found = nullptr;
  for (const auto& [name, value] : object.members) {
    if (name == key) found = &value;
  }
  return found;
}

template <class R>
Result<Message> boxed(Result<R> record) {
  // Passes an error on; a success is moved into a Box, the form in which Message holds the
  // assistant and tool-result records.
  if (!record) return std::move(record).take_error();
  return Message(Box<R>(std::move(record).value()));
}

}  // namespace

Result<UserMessage> read_user_message(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kUserMessage, context);
}

Result<AssistantMessage> read_assistant_message(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kAssistantMessage, context);
}

Result<ToolResultMessage> read_tool_result_message(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kToolResultMessage, context);
}

// Untagged: the first form that reads wins, and a failure names neither form
// nor the block that failed.
Result<UserContent> read_user_content(Node&& value, ReadContext&) {
  if (value.kind == Node::Kind::String) return UserContent(std::move(value.string));
  if (value.kind == Node::Kind::Array) {
    std::vector<Content> blocks;
    blocks.reserve(value.items.size());
    // The failed attempt's path must not leak into the caller's context.
    ReadContext attempt(Family::Value);
    for (Node& item : value.items) {
      auto block = read_buffered_content_block(std::move(item), attempt);
      // Stopping early leaves `blocks` shorter than the items, which is how the size test below
      // sees the failure. An empty array passes that test with 0 equal to 0 and gives an empty
      // block list. Items already moved from are not needed again, as no other form is tried after
      // this one.
      if (!block) break;
      blocks.push_back(std::move(block).value());
    }
    if (blocks.size() == value.items.size()) return UserContent(std::move(blocks));
  }
  return fail("data did not match any variant of untagged enum UserContent");
}

Result<Message> read_message(Node&& value, ReadContext& context) {
  // A message is built whole before its record is read, so a repeated key
  // inside it never fails, whatever family the surrounding text is read in.
  ReadContext::FamilyScope scope(context, Family::Value);
  // A value that is no object and a role that is no string are both reported as a missing role,
  // before any field is read.
  const Node* role = value.kind == Node::Kind::Object ? last_member(value, "role") : nullptr;
  if (role == nullptr || role->kind != Node::Kind::String) return missing_field("role");
  if (role->string == kUser) {
    // `role` points into `value`, so it is compared before the move and not touched after it. The
    // user record is held without a Box, hence the separate branch.
    auto user = read_user_message(std::move(value), context);
    if (!user) return std::move(user).take_error();
    return Message(std::move(user).value());
  }
  if (role->string == kAssistant) return boxed(read_assistant_message(std::move(value), context));
  if (role->string == kToolResult) {
    return boxed(read_tool_result_message(std::move(value), context));
  }
  // Reached with `value` still whole, so the unknown name can be read from it.
  return unknown_variant(role->string, kRoles);
}

Result<Message> read_message(json::Value value) {
  // The conversion comes first and fails on values nested too deeply, so the readers work on a
  // tree of limited depth.
  auto node = node_from_value(std::move(value));
  if (!node) return std::move(node).take_error();
  ReadContext context(Family::Value);
  return read_message(std::move(node).value(), context);
}

}  // namespace qel::ai
