/*
 * Plain value records that a Context owns outright: its messages, and its tools with their
 * optional sampling choice. Equality runs member by member through all of them, and fuzz_request
 * relies on it: a context written by `context_to_json` and read back must compare equal.
 */
#pragma once
// The conversation of a provider request, the tools offered to the model and
// their constrained-sampling settings.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/ai/message.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::ai {

enum class ConstrainedStrictness { Prefer, Require };
// Entries stand in enumerator order, so a new enumerator needs its name at the same position:
// Require is 1, and entry 1 is "require".
inline constexpr std::string_view kConstrainedStrictnessNames[] = {"prefer", "require"};

enum class GrammarSyntax { OpenaiLark, OpenaiRegex };
inline constexpr std::string_view kGrammarSyntaxNames[] = {"openai_lark", "openai_regex"};

struct JsonSchemaSampling {
  ConstrainedStrictness strict = ConstrainedStrictness::Prefer;

  friend bool operator==(const JsonSchemaSampling&, const JsonSchemaSampling&) = default;
};

struct GrammarSampling {
  // At most one text per syntax; the enumerators' order decides iteration, so OpenaiLark comes
  // before OpenaiRegex whatever the insertion order.
  std::map<GrammarSyntax, std::string> variants;  // in syntax order

  friend bool operator==(const GrammarSampling&, const GrammarSampling&) = default;
};

// Tagged on "type": "json_schema" or "grammar".
using ConstrainedSamplingConfig = std::variant<JsonSchemaSampling, GrammarSampling>;
// In the variant's order: a GrammarSampling has index() 1, and entry 1 is "grammar".
inline constexpr std::string_view kConstrainedSamplingNames[] = {"json_schema", "grammar"};

struct Tool {
  std::string name;
  std::string description;
  json::Value parameters;  // any value, held unchanged
  std::optional<ConstrainedSamplingConfig> constrainedSampling;

  friend bool operator==(const Tool&, const Tool&) = default;
};

struct Context {
  // Unset and an empty string are different values to ==.
  std::optional<std::string> systemPrompt;
  std::vector<Message> messages;
  std::vector<Tool> tools;

  friend bool operator==(const Context&, const Context&) = default;
};

[[nodiscard]] json::Value context_to_json(const Context& context);
[[nodiscard]] json::Value tool_to_json(const Tool& tool);
[[nodiscard]] json::Value constrained_sampling_to_json(const ConstrainedSamplingConfig& config);

}  // namespace qel::ai
