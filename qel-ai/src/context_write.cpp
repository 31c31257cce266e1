// The written form of the conversation, its tools and their
// constrained-sampling settings.
#include "qel/ai/context.hpp"
#include "write.hpp"

namespace qel::ai {

json::Value constrained_sampling_to_json(const ConstrainedSamplingConfig& config) {
  json::Value out = object();
  // The variant's index picks the name, so the alternatives must stand in the order of
  // kConstrainedSamplingNames; the reader relies on the same order when it takes 0 as the JSON
  // schema form.
  put(out, "type", kConstrainedSamplingNames[config.index()]);
  if (const auto* schema = std::get_if<JsonSchemaSampling>(&config)) {
    put(out, "strict",
        write_enum(static_cast<std::size_t>(schema->strict), kConstrainedStrictnessNames));
  } else {
    json::Value variants = object();
    // With no grammars the loop adds nothing, but "variants" is still written, because the reader
    // requires the key.
    for (const auto& [syntax, text] : std::get<GrammarSampling>(config).variants) {
      put(variants, kGrammarSyntaxNames[static_cast<std::size_t>(syntax)], text);
    }
    put(out, "variants", std::move(variants));
  }
  return out;
}

// The first three keys are written unconditionally since the reader requires them.
json::Value tool_to_json(const Tool& tool) {
  json::Value out = object();
  put(out, "name", tool.name);
  put(out, "description", tool.description);
  put(out, "parameters", tool.parameters);
  put_optional(out, "constrainedSampling", tool.constrainedSampling, constrained_sampling_to_json);
  return out;
}

// "messages" is written even when empty, as the reader demands it, whereas an empty tool list is
// left out. A system prompt that is set but empty is still written.
json::Value context_to_json(const Context& context) {
  json::Value out = object();
  if (context.systemPrompt) put(out, "systemPrompt", *context.systemPrompt);
  json::Value messages = json::Value::array();
  for (const auto& message : context.messages) messages.push_back(message_to_json(message));
  put(out, "messages", std::move(messages));
  if (!context.tools.empty()) {
    json::Value tools = json::Value::array();
    for (const auto& tool : context.tools) tools.push_back(tool_to_json(tool));
    put(out, "tools", std::move(tools));
  }
  return out;
}

}  // namespace qel::ai
