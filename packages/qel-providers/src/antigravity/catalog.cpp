/*
 * Turns the embedded JSON document into typed tables on first use, and builds model records from
 * catalog entries on request. Native models and alias targets are checked while the document is
 * read, but catalog entries are copied as raw JSON and checked only in catalog_models, so a bad
 * entry there shows up later. A failed check throws ProviderFault through one helper. The thinking
 * budget lookup stands apart and reads none of these tables.
 */
#include "catalog.hpp"

#include <limits>
#include <mutex>

#include "providers.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/provider/host_buffer.hpp"
#include "transport.hpp"

namespace qel::providers::antigravity {

extern const unsigned char kCatalogDocument[];
extern const std::size_t kCatalogDocumentSize;

namespace {

// Being noreturn, this lets a function such as optional_integer end in it without returning a
// value.
[[noreturn]] void catalog_fault(std::string_view why) {
  throw sdk::provider::ProviderFault("pinned catalog: " + std::string(why));
}

// The result refers into `object` and must not outlive it. A member that is present but null
// passes here and is left to the caller's type check.
const json::Value& required(const json::Value& object, const char* key) {
  const json::Value* found = json::find_member(object, key);
  if (found == nullptr) catalog_fault(std::string("missing field `") + key + "`");
  return *found;
}

// Absent and null both give nullopt, while a value that T cannot hold faults instead of being
// truncated: with T = uint8_t, 255 is accepted and 256 faults.
template <class T>
std::optional<T> optional_integer(const json::Value& entry, const char* key) {
  const json::Value* found = json::find_member(entry, key);
  if (found == nullptr || found->is_null()) return std::nullopt;
  const json::Value& value = *found;
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
  } else if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    // Negative numbers arrive here. For an unsigned T the condition is false at once, so -1 falls
    // through to the fault instead of wrapping to a huge count; for int64_t it is returned as -1.
    if (std::numeric_limits<T>::is_signed &&
        n >= static_cast<int64_t>(std::numeric_limits<T>::min()))
      return static_cast<T>(n);
  }
  catalog_fault(std::string("invalid value for `") + key + "`");
}

bool optional_flag(const json::Value& entry, const char* key) {
  const json::Value* found = json::find_member(entry, key);
  if (found == nullptr || found->is_null()) return false;
  if (!found->is_boolean()) catalog_fault(std::string("invalid value for `") + key + "`");
  return found->get<bool>();
}

// Only `model` must be present; the numbers stay unset and the flags false when their keys are
// missing or null.
NativeModel read_native(const json::Value& entry) {
  const json::Value& model = required(entry, "model");
  if (!model.is_string()) catalog_fault("invalid value for `model`");
  NativeModel native;
  native.model = model.get<std::string>();
  native.maxOutputTokens = optional_integer<uint64_t>(entry, "maxOutputTokens");
  native.thinkingLevel = optional_integer<uint8_t>(entry, "thinkingLevel");
  native.thinkingBudget = optional_integer<int64_t>(entry, "thinkingBudget");
  native.supportsThinking = optional_flag(entry, "supportsThinking");
  native.supportsAdaptiveThinking = optional_flag(entry, "supportsAdaptiveThinking");
  return native;
}

// The document as it ships (catalog.json, embedded by the build); its
// baseUrl, retiredMessage and top-level descriptive keys are not read.
Data read_document() {
  // The size is passed explicitly, so the embedded bytes need no terminating zero.
  auto parsed = json::parse(
      std::string_view(reinterpret_cast<const char*>(kCatalogDocument), kCatalogDocumentSize));
  if (!parsed) catalog_fault(parsed.error());
  const json::Value& document = *parsed;
  Data data;
  const json::Value& catalog = required(document, "catalog");
  const json::Value& native = required(document, "native");
  const json::Value& aliases = required(document, "aliases");
  if (!catalog.is_array() || !native.is_object() || !aliases.is_object()) {
    catalog_fault("invalid top-level value");
  }
  // The entries are copied because the parsed tree is local and goes away when this function
  // returns.
  data.catalog.assign(catalog.begin(), catalog.end());
  for (auto it = native.begin(); it != native.end(); ++it) {
    data.native.insert_or_assign(it.key(), read_native(it.value()));
  }
  for (auto it = aliases.begin(); it != aliases.end(); ++it) {
    if (!it.value().is_string()) catalog_fault("invalid alias target");
    data.aliases.insert_or_assign(it.key(), it.value().get<std::string>());
  }
  return data;
}

// Returns a reference into `entry`, which must outlive it.
const std::string& required_text(const json::Value& entry, const char* key) {
  const json::Value& value = required(entry, key);
  if (!value.is_string()) catalog_fault(std::string("invalid value for `") + key + "`");
  return value.get_ref<const std::string&>();
}

// Negative and fractional numbers fault here; zero passes.
uint64_t required_count(const json::Value& entry, const char* key) {
  const json::Value& value = required(entry, key);
  if (!value.is_number_unsigned()) catalog_fault(std::string("invalid value for `") + key + "`");
  return value.get<uint64_t>();
}

}  // namespace

const Data& pinned_catalog() {
  // A magic static: concurrent first callers wait for the one parse.
  static const Data data = read_document();
  return data;
}

std::vector<ai::Model> catalog_models(const std::vector<json::Value>& entries,
                                      std::string_view provider) {
  // Read once before the loop, so the records of one call share the same base URL.
  const std::string base_url = origin_or_default(kProductionOrigin);
  std::vector<ai::Model> models;
  models.reserve(entries.size());
  for (const json::Value& entry : entries) {
    ai::Model model = new_model(required_text(entry, "id"), required_text(entry, "name"),
                                kGenerativeApi, std::string(provider), base_url);
    model.reasoning = json::bool_member(entry, "reasoning").value_or(false);
    const json::Value& input = required(entry, "input");
    if (!input.is_array()) catalog_fault("invalid value for `input`");
    // Drops whatever new_model set, so the list holds just the kinds the entry names.
    model.input.clear();
    for (const json::Value& kind : input) {
      // Anything but the exact string "image" counts as text, even a value that is no string.
      const bool image = kind.is_string() && kind.get_ref<const std::string&>() == "image";
      model.input.push_back(image ? ai::InputKind::Image : ai::InputKind::Text);
    }
    model.contextWindow = required_count(entry, "contextWindow");
    model.maxTokens = required_count(entry, "maxTokens");
    models.push_back(std::move(model));
  }
  return models;
}

std::optional<uint64_t> thinking_budget_for_level(std::string_view model_id,
                                                  std::string_view level) {
  // The columns are low, medium and high: an id containing "gemini-2.5-flash" at "high" takes
  // column 2 of kFlash, 24576.
  static constexpr uint64_t kLarge[] = {8192, 16384, 32768};
  static constexpr uint64_t kFlash[] = {6144, 12288, 24576};
  static constexpr uint64_t kOther[] = {4096, 8192, 16384};
  size_t column;
  // The level is matched exactly and before the model id is looked at, so "High" or an empty level
  // gives no budget for any model.
  if (level == "low") {
    column = 0;
  } else if (level == "medium") {
    column = 1;
  } else if (level == "high") {
    column = 2;
  } else {
    return std::nullopt;
  }
  const auto contains = [&](std::string_view part) {
    return model_id.find(part) != std::string_view::npos;
  };
  // Ids are matched by substring, so a prefix or suffix does not matter. The first match wins: an
  // id holding both "claude" and "gemini-2.5-flash" takes the kLarge row.
  if (contains("claude") || contains("gemini-2.5-pro")) return kLarge[column];
  if (contains("gemini-2.5-flash")) return kFlash[column];
  return kOther[column];
}

}  // namespace qel::providers::antigravity
