#pragma once
// The small operations on JSON values and texts that the run, the host
// bridge and the content rules share.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"

namespace qel::codemode {

using json::Value;

// 1 MiB, the bound of every reply, argument, result and selection text.
inline constexpr size_t kMiB = 1048576;
// Host texts shown to the script or the model are cut to this many bytes.
inline constexpr size_t kHostTextLimit = 4096;

// The longest prefix of at most `limit` bytes that ends on a character
// boundary (possibly empty).
std::string clip_utf8(std::string_view text, size_t limit);

// Reads the engine's JSON text of a script value: a lone surrogate of a
// string, which the engine writes as its \u escape, reads as U+FFFD.
Result<Value> parse_script_json(std::string_view text);

// Removes `key` from an object, the object's last entry taking its place;
// answers the removed value, or none when the key is absent or `object` is
// not an object.
std::optional<Value> take_key(Value& object, std::string_view key);

// Drops, in place, every entry of an object whose key contains `needle`.
void strip_keys_containing(Value& object, std::string_view needle);

// The "text" of the first {"type": "text", "text": string} element.
std::optional<std::string> first_text_block(const Value& blocks);

// Every occurrence of `needle` in `text` replaced by `with`.
std::string replace_all(std::string text, std::string_view needle, std::string_view with);

}  // namespace qel::codemode
