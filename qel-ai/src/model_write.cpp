// The written form of the model and its price records.
#include "qel/ai/model.hpp"
#include "write.hpp"

namespace qel::ai {
namespace {

// Writes into the caller's object instead of returning one, since `kRateFields` expects the four
// rates beside the record's own keys.
void put_rates(json::Value& object, const ModelCostRates& rates) {
  put(object, "input", write_f64(rates.input));
  put(object, "output", write_f64(rates.output));
  put(object, "cacheRead", write_f64(rates.cacheRead));
  put(object, "cacheWrite", write_f64(rates.cacheWrite));
}

json::Value thinking_level_map_to_json(const ThinkingLevelMap& map) {
  json::Value out = object();
  for (const auto& [level, text] : map) {
    // A level without text is written as null, not skipped, so that reading it back gives the same
    // entry.
    put(out, thinking_level_name(level), text ? json::Value(*text) : json::Value(nullptr));
  }
  return out;
}

json::Value headers_to_json(const HeaderMap& headers) {
  json::Value out = object();
  for (const auto& [name, value] : headers) put(out, name, value);
  return out;
}

}  // namespace

json::Value input_kinds_to_json(const std::vector<InputKind>& kinds) {
  json::Value out = json::Value::array();
  // The name is looked up by the enumerator's position, in the same table that `read_input_kind`
  // reads by.
  for (InputKind kind : kinds)
    out.push_back(write_enum(static_cast<std::size_t>(kind), kInputKindNames));
  return out;
}

json::Value model_cost_tier_to_json(const ModelCostTier& tier) {
  json::Value out = object();
  put_rates(out, tier.rates);
  put(out, "inputTokensAbove", tier.inputTokensAbove);
  return out;
}

json::Value model_cost_to_json(const ModelCost& cost) {
  json::Value out = object();
  put_rates(out, cost.rates);
  // No tiers means no key, which the reader's Defaulted field accepts.
  if (!cost.tiers.empty()) {
    json::Value tiers = json::Value::array();
    for (const auto& tier : cost.tiers) tiers.push_back(model_cost_tier_to_json(tier));
    put(out, "tiers", std::move(tiers));
  }
  return out;
}

// The keys follow the order of `kModelFields`; a field added to one belongs in the other as well,
// or it is lost on the way out and back.
json::Value model_to_json(const Model& model) {
  json::Value out = object();
  put(out, "id", model.id);
  put(out, "name", model.name);
  put(out, "api", api_to_json(model.api));
  put(out, "provider", model.provider);
  put(out, "baseUrl", model.baseUrl);
  put(out, "reasoning", model.reasoning);
  put_optional(out, "thinkingLevelMap", model.thinkingLevelMap, thinking_level_map_to_json);
  put(out, "input", input_kinds_to_json(model.input));
  put(out, "cost", model_cost_to_json(model.cost));
  put(out, "costConfigured", model.costConfigured);
  put(out, "contextWindow", model.contextWindow);
  put(out, "maxTokens", model.maxTokens);
  // Already JSON, so the writer that `put_optional` asks for returns it unchanged.
  put_optional(out, "samplingParams", model.samplingParams,
               [](const json::Value& params) { return params; });
  put_optional(out, "headers", model.headers, headers_to_json);
  put_optional(out, "compat", model.compat, compat_to_json);
  return out;
}

}  // namespace qel::ai
