#pragma once
// A model as the host describes it to the provider plug-in, or as a provider
// announces it in its catalog, with its prices.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/ai/api.hpp"
#include "qel/ai/compat.hpp"
#include "qel/ai/usage.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::ai {

enum class ThinkingLevel { Off, Minimal, Low, Medium, High, Xhigh, Max };
inline constexpr std::string_view kThinkingLevelNames[] = {"off",  "minimal", "low", "medium",
                                                           "high", "xhigh",   "max"};

enum class InputKind { Text, Image };
inline constexpr std::string_view kInputKindNames[] = {"text", "image"};

// Prices per million tokens; never stands alone in JSON, its keys sit at the
// level of the cost record that embeds it.
struct ModelCostRates {
  double input = 0.0;
  double output = 0.0;
  double cacheRead = 0.0;
  double cacheWrite = 0.0;

  friend bool operator==(const ModelCostRates&, const ModelCostRates&) = default;
};

struct ModelCostTier {
  ModelCostRates rates;
  int64_t inputTokensAbove = 0;

  friend bool operator==(const ModelCostTier&, const ModelCostTier&) = default;
};

struct ModelCost {
  ModelCostRates rates;
  std::vector<ModelCostTier> tiers;

  friend bool operator==(const ModelCost&, const ModelCost&) = default;
};

// Ordered by level; a level without text to send holds no string.
using ThinkingLevelMap = std::map<ThinkingLevel, std::optional<std::string>>;
// Ordered by the names' bytes; names differing only in case are distinct.
using HeaderMap = std::map<std::string, std::string>;

struct Model {
  std::string id;
  std::string name;
  Api api;
  std::string provider;
  std::string baseUrl;
  bool reasoning = false;
  std::optional<ThinkingLevelMap> thinkingLevelMap;
  std::vector<InputKind> input;
  ModelCost cost;
  bool costConfigured = false;
  uint64_t contextWindow = 0;
  uint64_t maxTokens = 0;
  std::optional<json::Value> samplingParams;  // an object, in the order given
  std::optional<HeaderMap> headers;
  std::optional<StreamingProtocolCompat> compat;

  friend bool operator==(const Model&, const Model&) = default;
};

[[nodiscard]] std::string_view thinking_level_name(ThinkingLevel level);

[[nodiscard]] json::Value model_to_json(const Model& model);
[[nodiscard]] json::Value model_cost_to_json(const ModelCost& cost);
[[nodiscard]] json::Value model_cost_tier_to_json(const ModelCostTier& tier);
[[nodiscard]] json::Value input_kinds_to_json(const std::vector<InputKind>& kinds);

}  // namespace qel::ai
