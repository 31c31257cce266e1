// Field tables of the model and its price records.
#include <string>
#include <utility>

#include "qel/ai/model.hpp"
#include "readers.hpp"
#include "record.hpp"

namespace qel::ai {
namespace {

Result<ThinkingLevelMap> read_thinking_level_map(Node&& value, ReadContext& context) {
  // Each key is a level name; one name outside the table fails the whole map. A null text is kept
  // as an entry with no value, which is different from a level that does not appear at all.
  ThinkingLevelMap map;
  Status status = read_map(std::move(value), context,
                           [&](const std::string& key, Node&& text, ReadContext&) -> Status {
                             auto level = find_variant(key, kThinkingLevelNames);
                             if (!level) return std::move(level).take_error();
                             std::optional<std::string> entry;
                             if (text.kind != Node::Kind::Null) {
                               auto read = read_string(std::move(text));
                               if (!read) return std::move(read).take_error();
                               entry = std::move(read).value();
                             }
                             // `find_variant` gives the position of the name, which is cast to the
                             // enum, so the order of `kThinkingLevelNames` must be that of the
                             // enumerators. A repeated level takes the later text.
                             map[static_cast<ThinkingLevel>(*level)] = std::move(entry);
                             return ok_status();
                           });
  if (!status) return std::move(status).take_error();
  return map;
}

Result<HeaderMap> read_headers(Node&& value, ReadContext& context) {
  HeaderMap map;
  Status status = read_map(std::move(value), context,
                           [&](std::string& key, Node&& text, ReadContext&) -> Status {
                             // Unlike in the level map, null gets no special treatment here and
                             // goes to the string reader.
                             auto read = read_string(std::move(text));
                             if (!read) return std::move(read).take_error();
                             // A name already in the map gets the later value. The key can be
                             // moved because the callback receives it by non-const reference.
                             map.insert_or_assign(std::move(key), std::move(read).value());
                             return ok_status();
                           });
  if (!status) return std::move(status).take_error();
  return map;
}

Result<json::Value> read_sampling_params(Node&& value) {
  // Only the outer shape is checked; what the parameters contain is kept as free-form JSON.
  if (value.kind != Node::Kind::Object) return invalid_type(value, "a map");
  return read_free_form(std::move(value));
}

Result<std::vector<InputKind>> read_input_kinds(Node&& value, ReadContext& context) {
  return read_list<InputKind>(std::move(value), context, read_input_kind);
}

Result<std::vector<ModelCostTier>> read_tiers(Node&& value, ReadContext& context) {
  return read_list<ModelCostTier>(std::move(value), context, read_model_cost_tier);
}

// `costConfigured` is the one Defaulted field: a text without it still reads, though
// `model_to_json` always writes it.
constexpr Field<Model> kModelFields[] = {
    {"id", FieldKind::Required, &into<&Model::id, read_string>},
    {"name", FieldKind::Required, &into<&Model::name, read_string>},
    {"api", FieldKind::Required, &into<&Model::api, read_api>},
    {"provider", FieldKind::Required, &into<&Model::provider, read_string>},
    {"baseUrl", FieldKind::Required, &into<&Model::baseUrl, read_string>},
    {"reasoning", FieldKind::Required, &into<&Model::reasoning, read_bool>},
    {"thinkingLevelMap", FieldKind::Optional,
     &into<&Model::thinkingLevelMap, read_thinking_level_map>},
    {"input", FieldKind::Required, &into<&Model::input, read_input_kinds>},
    {"cost", FieldKind::Required, &into<&Model::cost, read_model_cost>},
    {"costConfigured", FieldKind::Defaulted, &into<&Model::costConfigured, read_bool>},
    {"contextWindow", FieldKind::Required, &into<&Model::contextWindow, read_u64>},
    {"maxTokens", FieldKind::Required, &into<&Model::maxTokens, read_u64>},
    {"samplingParams", FieldKind::Optional, &into<&Model::samplingParams, read_sampling_params>},
    {"headers", FieldKind::Optional, &into<&Model::headers, read_headers>},
    {"compat", FieldKind::Optional, &into<&Model::compat, read_model_compat>},
};
// No `false` here, unlike in the price records, so the positional form stays on and the order of
// the rows matters.
constexpr Record<Model> kModel{"Model", kModelFields};

// The rates sit among the keys of the record that embeds them.
template <class R>
constexpr Field<R> kRateFields[] = {
    {"input", FieldKind::Required,
     [](Node&& v, R& r, ReadContext&) { return store(r.rates.input, read_f64(v)); }},
    {"output", FieldKind::Required,
     [](Node&& v, R& r, ReadContext&) { return store(r.rates.output, read_f64(v)); }},
    {"cacheRead", FieldKind::Required,
     [](Node&& v, R& r, ReadContext&) { return store(r.rates.cacheRead, read_f64(v)); }},
    {"cacheWrite", FieldKind::Required,
     [](Node&& v, R& r, ReadContext&) { return store(r.rates.cacheWrite, read_f64(v)); }},
};

// Holds the key that is the cost's own; the rates come from `kRateFields`.
constexpr Field<ModelCost> kCostFields[] = {
    {"tiers", FieldKind::Defaulted, &into<&ModelCost::tiers, read_tiers>},
};
// The fourth argument adds the rate fields to the same object, so a cost is read flat:
// `{"input":1,"output":2,"cacheRead":0,"cacheWrite":0}` is complete, with no nested rates object
// and `tiers` left at its default.
constexpr Record<ModelCost> kModelCost{"ModelCost", kCostFields, false, kRateFields<ModelCost>};

constexpr Field<ModelCostTier> kTierFields[] = {
    {"inputTokensAbove", FieldKind::Required, &into<&ModelCostTier::inputTokensAbove, read_i64>},
};
constexpr Record<ModelCostTier> kModelCostTier{"ModelCostTier", kTierFields, false,
                                               kRateFields<ModelCostTier>};

}  // namespace

Result<Model> read_model(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kModel, context);
}

Result<ModelCost> read_model_cost(Node&& value, ReadContext& context) {
  // Its tiers go through `read_tiers` to `read_model_cost_tier`, whose table has no tiers of its
  // own, so the nesting ends there.
  return read_record(std::move(value), kModelCost, context);
}

Result<ModelCostTier> read_model_cost_tier(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kModelCostTier, context);
}

Result<ThinkingLevel> read_thinking_level(const Node& value, ReadContext& context) {
  return read_enum_as<ThinkingLevel>(value, kThinkingLevelNames, context);
}

Result<InputKind> read_input_kind(const Node& value, ReadContext& context) {
  // Used as the item reader for `input`; it only looks at the node, so a const reference is
  // enough.
  return read_enum_as<InputKind>(value, kInputKindNames, context);
}

std::string_view thinking_level_name(ThinkingLevel level) {
  // The reverse of the lookup in `read_thinking_level_map`, relying on the same order of names;
  // `level` must be an enumerator that has a row in the table.
  return kThinkingLevelNames[static_cast<std::size_t>(level)];
}

}  // namespace qel::ai
