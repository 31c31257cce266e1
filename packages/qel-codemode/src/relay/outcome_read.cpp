#include "outcome_read.hpp"

#include <array>
#include <set>
#include <string>

#include "qel/json/pull.hpp"
#include "wire/frames.hpp"

namespace qel::codemode {

namespace {

using json::PullReader;

// What an honest engine writes in one part: at most `bytes` (and the
// room of `ids` result ids), `values` values nested `depth` deep inside the
// outcome; a part not `parsed` is an array the worker replaces.
struct Part {
  std::string_view key;
  size_t bytes;
  size_t ids;
  size_t values;
  int depth;
  bool parsed = true;
};

// A script's JSON of 1 MiB as the engine writes it (wire/frames.hpp).
constexpr size_t kScriptJson = wire::kWrittenMiB + 64;
// An error text of 4 KiB and a step before it, each byte escaped.
constexpr size_t kErrorText = wire::kEscaped * 8192;
// 128 reference parts, each with 128 indices of up to 20 digits.
constexpr size_t kReferenceParts = 128 * (64 + 128 * 21);

constexpr std::array<Part, 12> kParts = {{
    {"status", 32, 0, 1, 0},
    {"result", kScriptJson, 0, wire::kValuesInMiB, json::kMaxDepth},
    {"error", kErrorText, 0, 1, 0},
    {"logs", 0, 0, 0, 0, false},
    {"calls", 0, 0, 0, 0, false},
    {"durationMs", 24, 0, 1, 0},
    {"terminate", 8, 0, 1, 0},
    {"isError", 8, 0, 1, 0},
    {"nativeResultReference", 64, 1, 3, 1},
    {"nativeResult", kScriptJson, 0, wire::kValuesInMiB + 8, json::kMaxDepth},
    {"nativeContentParts", wire::kMiB + 128 * 16 + kReferenceParts, 128,
     wire::kValuesInMiB + 128 * 136, json::kMaxDepth},
    {"nativeContent", kScriptJson, 0, wire::kValuesInMiB, json::kMaxDepth},
}};

const Part* part_of(std::string_view key) {
  for (const Part& part : kParts) {
    if (part.key == key) return &part;
  }
  return nullptr;
}

}  // namespace

Result<std::optional<json::Value>> read_outcome(std::string_view text, size_t id_bytes,
                                                const std::function<bool()>& time_up) {
  PullReader reader;
  // The outcome is the record its parts come wrapped in.
  reader.reset(text, json::kMaxDepth + 1);
  PullReader::Kind kind;
  if (!reader.value(kind) || kind != PullReader::Kind::Object) {
    return fail("the outcome is not an object");
  }
  json::Value outcome = json::Value::object();
  std::set<std::string_view> seen;
  for (;;) {
    bool more = false;
    if (!reader.member(more)) return fail("the outcome is not JSON");
    if (!more) break;
    const Part* part = part_of(reader.string());
    if (part == nullptr) return fail("an unknown outcome key");
    if (!seen.insert(part->key).second) return fail("a repeated outcome key");
    std::string_view value;
    if (!reader.skip_value(value)) return fail("the outcome is not JSON");
    const std::string key(part->key);
    if (!part->parsed) {
      if (!value.starts_with('[')) return fail("invalid outcome fields");
      outcome[key] = json::Value::array();
      continue;
    }
    if (value.size() > part->bytes + part->ids * id_bytes) return fail("an outcome part too large");
    json::ReadOptions options;
    options.max_depth = part->depth;
    options.max_values = part->values;
    auto parsed = json::parse(value, options);
    if (!parsed) return fail("an outcome part beyond its limits");
    outcome[key] = std::move(*parsed);
    if (time_up()) return std::optional<json::Value>();
  }
  if (!reader.end()) return fail("the outcome is not JSON");
  return std::optional<json::Value>(std::move(outcome));
}

}  // namespace qel::codemode
