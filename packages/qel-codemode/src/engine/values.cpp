/*
 * Stateless helpers for JSON values and UTF-8 text. The lookups return a pointer into the caller's
 * object, or null when the key is absent. The helpers that drop keys rebuild the object and assign
 * it back, which ends earlier pointers and iterators into it.
 */
#include "values.hpp"

#include <utility>
#include <vector>

#include "qel/json/member.hpp"
#include "qel/text/utf8.hpp"

namespace qel::codemode {

// JavaScript strings can hold half a surrogate pair, which UTF-8 cannot represent; the option has
// the reader replace it.
Result<Value> parse_script_json(std::string_view text) {
  json::ReadOptions options;
  options.replace_lone_surrogates = true;
  return json::parse(text, options);
}

std::string clip_utf8(std::string_view text, size_t limit) {
  return std::string(text.substr(0, text::utf8_prefix_length(text, limit)));
}

std::string json_text(const Value& value) {
  return json::write(value);
}

std::optional<Value> take_key(Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  std::vector<std::pair<std::string, Value>> entries;
  entries.reserve(object.size());
  size_t position = 0;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it == found) position = entries.size();
    entries.emplace_back(it.key(), std::move(*it));
  }
  Value taken = std::move(entries[position].second);
  // The last entry fills the gap: taking b from entries a, b, c, d leaves a, d, c to rebuild from.
  // If the taken entry is itself the last, the pop is enough.
  if (position + 1 != entries.size()) entries[position] = std::move(entries.back());
  entries.pop_back();
  Value rebuilt = Value::object();
  for (auto& [name, value] : entries) rebuilt[name] = std::move(value);
  object = std::move(rebuilt);
  return taken;
}

void strip_keys_containing(Value& object, std::string_view needle) {
  if (!object.is_object()) return;
  bool any = false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().find(needle) != std::string::npos) any = true;
  }
  if (!any) return;
  Value kept = Value::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().find(needle) == std::string::npos) kept[it.key()] = std::move(*it);
  }
  object = std::move(kept);
}

std::optional<std::string> first_text_block(const Value& blocks) {
  if (!blocks.is_array()) return std::nullopt;
  for (const Value& block : blocks) {
    const Value* type = member(block, "type");
    const Value* text = member(block, "text");
    // A malformed block is passed over rather than ending the search; an empty text still counts
    // as found.
    if (type && type->is_string() && *type == "text" && text && text->is_string()) {
      return text->get<std::string>();
    }
  }
  return std::nullopt;
}

std::string replace_all(std::string text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return text;
  std::string out;
  size_t from = 0;
  // The search resumes after the match, so inserted text is not searched again: replacing aa with
  // b in aaa gives ba.
  for (size_t at; (at = text.find(needle, from)) != std::string::npos; from = at + needle.size()) {
    out.append(text, from, at - from).append(with);
  }
  // A match moves from past 0, because the needle is not empty; 0 here means nothing was found.
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

const Value* member(const Value& object, std::string_view key) {
  return json::find_member(object, key);
}

bool has_key(const Value& object, std::string_view key) {
  return member(object, key) != nullptr;
}

std::optional<uint64_t> unsigned_integer(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  // A non-negative number may be stored as signed: 7 is accepted either way, while -1 and 7.0 give
  // none.
  if (value->is_number_integer() && value->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value->get<int64_t>());
  }
  return std::nullopt;
}

}  // namespace qel::codemode
