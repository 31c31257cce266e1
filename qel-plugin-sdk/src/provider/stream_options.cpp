/*
 * Turns the host's JSON options object into ai::StreamOptions, one key at a time, starting from
 * the defaults. Small readers check the shape of a value and give nullopt when it does not fit, so
 * a bad value never fails the call. Unknown keys are ignored, and options that are not an object
 * give the plain defaults.
 */
#include "qel/sdk/provider/stream_options.hpp"

#include <limits>
#include <string_view>

#include "qel/ai/from_value.hpp"
#include "qel/ai/model.hpp"
#include "qel/ai/usage.hpp"
#include "qel/json/member.hpp"
#include "qel/text/ascii.hpp"

namespace qel::sdk::provider {
namespace {

// A JSON integer of 0 or more; fractions, exponents and negatives are not counts.
std::optional<uint64_t> count(const json::Value& value) {
  // Read as unsigned first, so that counts above the int64 maximum keep their value.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<std::map<std::string, std::string>> string_map(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, entry] : value.items()) {
    // One entry that is not a string voids the whole map: {"a":"1","b":2} gives nullopt, not a map
    // with just "a".
    if (!entry.is_string()) return std::nullopt;
    out[name] = entry.get<std::string>();
  }
  return out;
}

std::optional<ai::ThinkingLevel> level(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string name = text::ascii_lowercase(value.get_ref<const std::string&>());
  for (size_t i = 0; i < std::size(ai::kThinkingLevelNames); ++i) {
    // The index is cast straight to the enum, so kThinkingLevelNames must be in lower case and in
    // the order of ThinkingLevel's values.
    if (name == ai::kThinkingLevelNames[i]) return static_cast<ai::ThinkingLevel>(i);
  }
  return std::nullopt;
}

}  // namespace

ai::StreamOptions default_stream_options() {
  return ai::StreamOptions{};
}

ai::StreamOptions parse_stream_options(const json::Value& options) {
  ai::StreamOptions out = default_stream_options();
  if (!options.is_object()) return out;
  const auto key = [&](std::string_view name) { return json::find_member(options, name); };
  if (const auto* v = key("apiKey"); v && v->is_string()) out.apiKey = v->get<std::string>();
  // Assigned even when count gives nullopt: a present but unusable value such as -5 or 1.5 clears
  // the field, while an absent key leaves its default. The other direct assignments below work the
  // same way.
  if (const auto* v = key("timeoutMs")) out.timeoutMs = count(*v);
  if (const auto* v = key("streamIdleTimeoutMs")) out.streamIdleTimeoutMs = count(*v);
  if (const auto* v = key("maxRetryDelayMs")) out.maxRetryDelayMs = count(*v);
  if (const auto* v = key("maxRetries")) {
    const auto n = count(*v);
    // A larger count leaves the default; the cast alone would turn 4294967296 into 0 retries.
    if (n && *n <= std::numeric_limits<uint32_t>::max()) out.maxRetries = static_cast<uint32_t>(*n);
  }
  if (const auto* v = key("maxTokens")) out.maxTokens = count(*v);
  if (const auto* v = key("temperature"); v && v->is_number()) {
    out.temperature = v->get<double>();
  }
  if (const auto* v = key("sessionId"); v && v->is_string()) {
    out.sessionId = v->get<std::string>();
  }
  if (const auto* v = key("headers")) out.headers = string_map(*v);
  if (const auto* v = key("metadata")) out.metadata = string_map(*v);
  if (const auto* v = key("reasoning")) out.reasoning = level(*v);
  if (const auto* v = key("thinkingBudgets")) {
    auto budgets = ai::read_thinking_budgets_value(*v);
    if (budgets) out.thinkingBudgets = std::move(*budgets);
  }
  if (const auto* v = key("cacheRetention"); v && v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    // Matched exactly, unlike reasoning, which ignores case: "none" or any other text leaves the
    // default.
    if (text == "None") out.cacheRetention = ai::CacheRetention::None;
    if (text == "Long") out.cacheRetention = ai::CacheRetention::Long;
  }
  return out;
}

}  // namespace qel::sdk::provider
