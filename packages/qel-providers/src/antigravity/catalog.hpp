#pragma once
// The pinned Antigravity catalog: the models the provider announces, the
// service-side models with the settings request building sends, and the old
// model ids still understood. Compiled in, parsed once on first use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/ai/model.hpp"
#include "qel/json/value.hpp"

namespace qel::providers::antigravity {

inline constexpr std::string_view kProviderId = "antigravity";
inline constexpr std::string_view kGenerativeApi = "google-generative-ai";

// One service-side model of the catalog's `native` object.
struct NativeModel {
  std::string model;  // the service's enum name
  std::optional<uint64_t> maxOutputTokens;
  std::optional<uint8_t> thinkingLevel;   // 1, 2, 3: low, medium, high
  std::optional<int64_t> thinkingBudget;  // -1 occurs and is passed on
  bool supportsThinking = false;
  bool supportsAdaptiveThinking = false;
};

// The parsed catalog. Map keys are exact bytes, all lower case.
struct Data {
  std::vector<json::Value> catalog;  // unparsed entries, in document order
  std::unordered_map<std::string, NativeModel> native;
  std::unordered_map<std::string, std::string> aliases;
};

// The process-wide catalog, parsed on the first call by whichever thread
// comes first; read-only afterwards. A built-in document that does not parse
// throws sdk::provider::ProviderFault("pinned catalog: ...").
const Data& pinned_catalog();

// One model record per entry, in order: id and name from the entry, API
// "google-generative-ai", `provider`, base URL the production origin in use
// (the origin setting when usable, else the default), reasoning, input,
// contextWindow and maxTokens from the entry, zero cost.
std::vector<ai::Model> catalog_models(const std::vector<json::Value>& entries,
                                      std::string_view provider);

// The default thinking budget of a model family at "low", "medium" or
// "high"; none for every other level text.
std::optional<uint64_t> thinking_budget_for_level(std::string_view model_id,
                                                  std::string_view level);

}  // namespace qel::providers::antigravity
