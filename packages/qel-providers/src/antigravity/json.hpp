#pragma once
// JSON values read and written the way a JavaScript program treats them:
// numbers held and printed as doubles, String() and JSON.stringify() texts,
// own-property enumeration order, truthiness and member access.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/json/fwd.hpp"

namespace qel::providers::antigravity {

// Number.MAX_SAFE_INTEGER, 2^53 - 1.
inline constexpr double kMaxSafeInteger = 9007199254740991.0;

// An integral double of magnitude at most 2^53 - 1 as a signed integer
// (negative zero as 0), another finite double as a float, NaN and the
// infinities as null.
json::Value js_number_to_json(double number);
// Number::toString of the double: shortest round-trip digits, exponent form
// ("1e+21", "1.5e-7") at 1e21 and above or below 1e-6, "NaN" for NaN.
std::string js_number_to_string(double number);

// String(value): strings unquoted, arrays joined with "," (null elements
// empty), objects "[object Object]", numbers as js_number_to_string.
std::string js_string(const json::Value& value);
// JSON.stringify(value) without indentation: members in js_entries order.
std::string js_stringify(const json::Value& value);

// One own property: its key, and the member inside the value it came from
// (valid while that value lives unchanged).
struct JsEntry {
  std::string key;
  const json::Value* value;
};
// Array elements keyed "0", "1", ...; object members with array-index keys
// first in numeric order, then the rest in insertion order; no entries for
// anything else.
std::vector<JsEntry> js_entries(const json::Value& value);
// The integer of a canonical decimal text from 0 to 4294967294.
std::optional<uint32_t> js_array_index(std::string_view key);

// Request texts: ECMAScript trimming, the property order of request bodies
// (which, unlike js_entries, also takes "+2" and "01" as index keys) and
// Unicode case mapping.
// `text` without ECMAScript white space and line terminators at both ends
// (U+FEFF included, U+0085 not). A view into `text`.
std::string_view trim_ecma_whitespace(std::string_view text);

// A member read the JavaScript way: JSON null when `value` is not an object
// or has no member `key`.
const json::Value& js_member(const json::Value& value, std::string_view key);

// Truthiness by JavaScript's rules: null, false, a number equal to zero or
// NaN and the empty string are false; everything else, every array and
// object, true.
bool js_truthy(const json::Value& value);

// Members of an object, or elements of an array keyed "0", "1", ...; index
// keys (an optional "+" and decimal digits worth at most 4294967295) first
// in ascending value, equal values in stored order, then the rest in stored
// order. The values point into `value`; any other value gives no entries.
std::vector<std::pair<std::string, const json::Value*>> js_ordered_entries(
    const json::Value& value);

// Compact JSON of `value` with members in js_ordered_entries order and
// numbers printed as JavaScript prints them: the text of every request body.
std::string js_stringify_ordered(const json::Value& value);

// Full lower-case and upper-case mappings of UTF-8 text; invalid bytes are
// kept as they are.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

}  // namespace qel::providers::antigravity
