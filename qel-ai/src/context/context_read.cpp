// Field tables of the conversation and its tools.
#include "qel/ai/context.hpp"
#include "qel/ai/record.hpp"

namespace qel::ai {
namespace {

// Each message is read as a whole value: a key repeated inside it keeps its
// later value instead of failing the request.
Result<std::vector<Message>> read_messages(const Node& value, ReadContext& context) {
  return read_list<Message>(value, context, [](const Node& item, ReadContext& inner) {
    ReadContext::FamilyScope scope(inner, Family::Value);
    return read_message(item, inner);
  });
}

Result<std::vector<Tool>> read_tools(const Node& value, ReadContext& context) {
  return read_list<Tool>(value, context, read_tool);
}

constexpr Field<Context> kContextFields[] = {
    {"systemPrompt", FieldKind::Optional, &into<&Context::systemPrompt, read_string>},
    {"messages", FieldKind::Required, &into<&Context::messages, read_messages>},
    {"tools", FieldKind::Defaulted, &into<&Context::tools, read_tools>},
};
constexpr Record<Context> kContext{"Context", kContextFields};

constexpr Field<Tool> kToolFields[] = {
    {"name", FieldKind::Required, &into<&Tool::name, read_string>},
    {"description", FieldKind::Required, &into<&Tool::description, read_string>},
    {"parameters", FieldKind::Required, &free_form_into<&Tool::parameters>},
    {"constrainedSampling", FieldKind::Optional,
     &into<&Tool::constrainedSampling, read_constrained_sampling>},
};
constexpr Record<Tool> kTool{"Tool", kToolFields};

}  // namespace

Result<Context> read_context(const Node& value, ReadContext& context) {
  return read_record(value, kContext, context);
}

Result<Tool> read_tool(const Node& value, ReadContext& context) {
  return read_record(value, kTool, context);
}

}  // namespace qel::ai
