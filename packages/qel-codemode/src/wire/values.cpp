/*
 * Helpers that edit JSON objects in place and cut or search texts. The two that remove keys build
 * a new object and move the values over, so the values are not copied but references into the old
 * object must not be kept.
 */
#include "values.hpp"

#include <utility>
#include <vector>

#include "qel/json/member.hpp"
#include "qel/text/utf8.hpp"

namespace qel::codemode {

Result<Value> parse_script_json(std::string_view text) {
  json::ReadOptions options;
  options.replace_lone_surrogates = true;
  return json::parse(text, options);
}

std::string clip_utf8(std::string_view text, size_t limit) {
  return std::string(text.substr(0, text::utf8_prefix_length(text, limit)));
}

// Removing "b" from a, b, c, d rebuilds the object by inserting a, d, c.
std::optional<Value> take_key(Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  std::vector<std::pair<std::string, Value>> entries;
  entries.reserve(object.size());
  size_t position = 0;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // `position` is the index in `entries` of the key to remove; the values are moved but the
    // object's own entries stay until the rebuild, so `found` remains valid.
    if (it == found) position = entries.size();
    entries.emplace_back(it.key(), std::move(*it));
  }
  Value taken = std::move(entries[position].second);
  // Skipped when the removed entry is the last one, which would otherwise be moved onto itself.
  if (position + 1 != entries.size()) entries[position] = std::move(entries.back());
  entries.pop_back();
  Value rebuilt = Value::object();
  for (auto& [name, value] : entries) rebuilt[name] = std::move(value);
  object = std::move(rebuilt);
  return taken;
}

void strip_keys_containing(Value& object, std::string_view needle) {
  if (!object.is_object()) return;
  // Looks first, so that an object without a match is left untouched instead of rebuilt. An empty
  // needle is found in every key and drops them all.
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

// A text block whose "text" is no string is passed over and the search goes on.
std::optional<std::string> first_text_block(const Value& blocks) {
  if (!blocks.is_array()) return std::nullopt;
  for (const Value& block : blocks) {
    const std::string* type = json::string_member(block, "type");
    const std::string* text = json::string_member(block, "text");
    if (type && *type == "text" && text) return *text;
  }
  return std::nullopt;
}

std::string replace_all(std::string text, std::string_view needle, std::string_view with) {
  // An empty needle would match without moving `from` forward, and the loop would not end.
  if (needle.empty()) return text;
  std::string out;
  size_t from = 0;
  // The search resumes behind the match in the source, so inserted text is not searched again:
  // "aa" replaced by "x" in "aaa" gives "xa".
  for (size_t at; (at = text.find(needle, from)) != std::string::npos; from = at + needle.size()) {
    out.append(text, from, at - from).append(with);
  }
  // Still 0 only when nothing matched, since a match moves it by at least one.
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace qel::codemode
