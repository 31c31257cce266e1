// The constrained-sampling setting is internally tagged on "type": the tag
// may stand anywhere among the keys, so the other pairs are read once the
// tag is known.
#include "qel/ai/context.hpp"
#include "qel/ai/record.hpp"

namespace qel::ai {
namespace {

// Enum values read from buffered pairs also take {"name": {}}.
Result<ConstrainedStrictness> read_strictness(const Node& value) {
  // The strictness arrives as one of the pairs beside the tag, hence the final `true`, which turns
  // that second form on.
  return read_enum_as<ConstrainedStrictness>(value, kConstrainedStrictnessNames, true);
}

// Fills a local map and returns it only if every pair was read. An unknown syntax name or a text
// that is not a string stops the reading with that error.
Result<std::map<GrammarSyntax, std::string>> read_variants(const Node& value,
                                                           ReadContext& context) {
  std::map<GrammarSyntax, std::string> variants;
  Status status = read_map(
      value, context, [&](const std::string& key, const Node& text, ReadContext&) -> Status {
        auto syntax = find_variant(key, kGrammarSyntaxNames);
        if (!syntax) return std::move(syntax).take_error();
        auto read = read_string(text);
        if (!read) return std::move(read).take_error();
        // The position of the name becomes the enum value, so kGrammarSyntaxNames has to follow
        // the order of GrammarSyntax. Assigning through the index operator lets a later entry for
        // the same syntax replace an earlier one.
        variants[static_cast<GrammarSyntax>(*syntax)] = std::move(read).value();
        return ok_status();
      });
  if (!status) return std::move(status).take_error();
  return variants;
}

// A setting tagged for this record without "strict" is an error, as the field has no default.
constexpr Field<JsonSchemaSampling> kJsonSchemaFields[] = {
    {"strict", FieldKind::Required, &into<&JsonSchemaSampling::strict, read_strictness>},
};
constexpr Record<JsonSchemaSampling> kJsonSchema{"JsonSchema", kJsonSchemaFields};

constexpr Field<GrammarSampling> kGrammarFields[] = {
    {"variants", FieldKind::Required, &into<&GrammarSampling::variants, read_variants>},
};
constexpr Record<GrammarSampling> kGrammar{"Grammar", kGrammarFields};

constexpr std::string_view kExpecting = "internally tagged enum ConstrainedSamplingConfig";

// Lets both branches of the reader return the variant type; an error passes through unchanged.
template <class T>
Result<ConstrainedSamplingConfig> widen(Result<T> read) {
  if (!read) return std::move(read).take_error();
  return ConstrainedSamplingConfig(std::move(read).value());
}

}  // namespace

Result<ConstrainedSamplingConfig> read_constrained_sampling(const Node& value,
                                                            ReadContext& context) {
  auto split = split_tag(value, "type", kExpecting, context);
  if (!split) return std::move(split).take_error();
  const Node& tag = *split->tag;
  // The tag must be text: a numeric index, which buffered content blocks accept, is refused here.
  if (tag.kind != Node::Kind::String) return invalid_type(tag, "variant identifier");
  auto variant = find_variant(tag.string, kConstrainedSamplingNames);
  if (!variant) return std::move(variant).take_error();
  // Position 0 in kConstrainedSamplingNames means the JSON schema form, and any other position is
  // read as a grammar. Another name in that table would need its own branch here.
  if (*variant == 0) return widen(read_tagged_member(value, *split, kJsonSchema, context));
  return widen(read_tagged_member(value, *split, kGrammar, context));
}

}  // namespace qel::ai
