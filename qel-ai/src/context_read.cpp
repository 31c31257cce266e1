// Field tables of the conversation, its tools and their constrained-sampling
// settings.
#include <map>
#include <string>
#include <utility>

#include "qel/ai/context.hpp"
#include "readers.hpp"
#include "record.hpp"

namespace qel::ai {
namespace {

// Each message is read as a whole value: a key repeated inside it keeps its
// later value instead of failing the request.
Result<std::vector<Message>> read_messages(Node&& value, ReadContext& context) {
  // Each item is moved into the message reader, so the list node is used up by this call.
  return read_list<Message>(std::move(value), context, [](Node&& item, ReadContext& inner) {
    // The scope object has to stay alive while read_message runs, because the object pass asks the
    // context for its family and only under Family::Value lets a later duplicate win.
    ReadContext::FamilyScope scope(inner, Family::Value);
    return read_message(std::move(item), inner);
  });
}

// No family is set here, unlike for messages: whether a key repeated inside a tool is an error
// depends on the family the caller's context already has.
Result<std::vector<Tool>> read_tools(Node&& value, ReadContext& context) {
  return read_list<Tool>(std::move(value), context, read_tool);
}

// The constrained-sampling setting is internally tagged on "type": the tag
// may stand anywhere among the keys, so the other pairs are read once the
// tag is known.
// Enum values read from buffered pairs also take {"name": {}}.
Result<ConstrainedStrictness> read_strictness(const Node& value, ReadContext& context) {
  // The context goes along with the value here, and the last argument turns on the object form of
  // an enum value.
  return read_enum_as<ConstrainedStrictness>(value, kConstrainedStrictnessNames, context, true);
}

// Collects the grammar texts by syntax. The callback stops at the first unknown syntax name or
// unreadable text, and the half-filled map is then dropped in favour of the error.
Result<std::map<GrammarSyntax, std::string>> read_variants(Node&& value, ReadContext& context) {
  std::map<GrammarSyntax, std::string> variants;
  Status status = read_map(
      std::move(value), context, [&](const std::string& key, Node&& text, ReadContext&) -> Status {
        auto syntax = find_variant(key, kGrammarSyntaxNames);
        if (!syntax) return std::move(syntax).take_error();
        auto read = read_string(std::move(text));
        if (!read) return std::move(read).take_error();
        // The index found in the name table is cast straight to the enum, so both must keep the
        // same order.
        variants[static_cast<GrammarSyntax>(*syntax)] = std::move(read).value();
        return ok_status();
      });
  if (!status) return std::move(status).take_error();
  return variants;
}

// With a single Required field, an object holding only the tag fails with a missing "strict".
constexpr Field<JsonSchemaSampling> kJsonSchemaFields[] = {
    {"strict", FieldKind::Required, &into<&JsonSchemaSampling::strict, read_strictness>},
};
constexpr Record<JsonSchemaSampling> kJsonSchema{"JsonSchema", kJsonSchemaFields};

constexpr Field<GrammarSampling> kGrammarFields[] = {
    {"variants", FieldKind::Required, &into<&GrammarSampling::variants, read_variants>},
};
constexpr Record<GrammarSampling> kGrammar{"Grammar", kGrammarFields};

constexpr std::string_view kExpecting = "internally tagged enum ConstrainedSamplingConfig";

// Wraps either record in the config variant so that both branches of read_constrained_sampling
// have the same return type.
template <class T>
Result<ConstrainedSamplingConfig> widen_sampling(Result<T> read) {
  if (!read) return std::move(read).take_error();
  return ConstrainedSamplingConfig(std::move(read).value());
}

// A null "systemPrompt" is the same as none. "tools" may be absent, but a null there still goes to
// read_tools, and "messages" has to be present even when the list is empty.
constexpr Field<Context> kContextFields[] = {
    {"systemPrompt", FieldKind::Optional, &into<&Context::systemPrompt, read_string>},
    {"messages", FieldKind::Required, &into<&Context::messages, read_messages>},
    {"tools", FieldKind::Defaulted, &into<&Context::tools, read_tools>},
};
constexpr Record<Context> kContext{"Context", kContextFields};

// "parameters" goes through free_form_into instead of a typed reader. A null "constrainedSampling"
// leaves the member untouched, so the tool has no such setting.
constexpr Field<Tool> kToolFields[] = {
    {"name", FieldKind::Required, &into<&Tool::name, read_string>},
    {"description", FieldKind::Required, &into<&Tool::description, read_string>},
    {"parameters", FieldKind::Required, &free_form_into<&Tool::parameters>},
    {"constrainedSampling", FieldKind::Optional,
     &into<&Tool::constrainedSampling, read_constrained_sampling>},
};
constexpr Record<Tool> kTool{"Tool", kToolFields};

}  // namespace

Result<Context> read_context(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kContext, context);
}

Result<Tool> read_tool(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kTool, context);
}

// Works in two steps: the tag is found first, then the remaining pairs are read with the table it
// selects. `value` stays in place until the second step moves it.
Result<ConstrainedSamplingConfig> read_constrained_sampling(Node&& value, ReadContext& context) {
  auto split = split_tag(value, "type", kExpecting, context);
  if (!split) return std::move(split).take_error();
  // This reference is reached through `split`, which is also needed for the member reading below,
  // so `split` has to outlive both uses.
  const Node& tag = *split->tag;
  if (tag.kind != Node::Kind::String) return invalid_type(tag, "variant identifier");
  auto variant = find_variant(tag.string, kConstrainedSamplingNames);
  if (!variant) return std::move(variant).take_error();
  // The index comes from kConstrainedSamplingNames: 0 selects the JSON schema table and everything
  // else the grammar table.
  if (*variant == 0)
    return widen_sampling(read_tagged_member(std::move(value), *split, kJsonSchema, context));
  return widen_sampling(read_tagged_member(std::move(value), *split, kGrammar, context));
}

}  // namespace qel::ai
