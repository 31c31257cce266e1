/*
 * Renders and reads JSON values by JavaScript's rules for number text, key order and truthiness,
 * and trims and case-maps UTF-8 text. There are two stringify paths: js_stringify orders object
 * members through js_entries, js_stringify_ordered through js_ordered_entries, and they differ in
 * which keys count as indexes. Below that, both use the same string and number writers. The entry
 * lists and js_member hand out pointers or references into the value they were given, so that
 * value must stay alive and unchanged while they are used.
 */
#include "json.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "qel/json/member.hpp"
#include "qel/json/value.hpp"
#include "qel/json/writer.hpp"
#include "qel/text/ascii.hpp"
#include "qel/text/unicode_case.hpp"
#include "qel/text/utf8.hpp"

namespace qel::providers::antigravity {
namespace {

double as_double(const json::Value& number) {
  // Unsigned is tested first so that a value above the int64_t maximum is read at its full size.
  // Integers beyond 2^53 may round to the nearest double.
  if (number.is_number_unsigned()) return static_cast<double>(number.get<uint64_t>());
  if (number.is_number_integer()) return static_cast<double>(number.get<int64_t>());
  return number.get<double>();
}

// Follows String(value). A null prints as "null" on its own but as nothing inside an array, and
// nested arrays lose their brackets: [1,null,[2,3]] gives "1,,2,3".
void append_js_string(const json::Value& value, std::string& out) {
  if (value.is_null()) {
    out += "null";
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else if (value.is_number()) {
    out += js_number_to_string(as_double(value));
  } else if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else if (value.is_array()) {
    bool first = true;
    for (const json::Value& element : value) {
      if (!first) out.push_back(',');
      first = false;
      if (!element.is_null()) append_js_string(element, out);
    }
  } else {
    out += "[object Object]";
  }
}

// Writes compact JSON, with object members in js_entries order. Strings are taken out before the
// last branch because they need quotes and escapes; null, booleans and numbers read the same in
// both forms, so append_js_string serves them.
void append_js_stringify(const json::Value& value, std::string& out) {
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const json::Value& element : value) {
      if (!first) out.push_back(',');
      first = false;
      append_js_stringify(element, out);
    }
    out.push_back(']');
  } else if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const JsEntry& entry : js_entries(value)) {
      if (!first) out.push_back(',');
      first = false;
      json::write_string(entry.key, out);
      out.push_back(':');
      append_js_stringify(*entry.value, out);
    }
    out.push_back('}');
  } else if (value.is_string()) {
    json::write_string(value.get_ref<const std::string&>(), out);
  } else {
    append_js_string(value, out);
  }
}

}  // namespace

json::Value js_number_to_json(double number) {
  // Whole numbers within the limit become integers, so 3.0 is stored as 3. NaN and the infinities
  // fail the range test and never reach the cast, which would be undefined for them; they become
  // null below. Larger whole numbers and fractions stay doubles.
  if (std::fabs(number) <= kMaxSafeInteger && std::trunc(number) == number) {
    return static_cast<int64_t>(number);  // -0.0 converts to 0
  }
  if (!std::isfinite(number)) return nullptr;
  return number;
}

std::string js_number_to_string(double number) {
  if (std::isnan(number)) return "NaN";
  // Tested before the sign is looked at, so -0.0 prints as "0".
  if (number == 0) return "0";
  if (std::isinf(number)) return number < 0 ? "-Infinity" : "Infinity";
  // The shortest round-trip digits and their decimal exponent, from the
  // scientific form of to_chars: "d[.ddd]e[+-]x".
  char buffer[64];
  // Works on the absolute value; the sign is added back when `out` is started. The shortest form
  // of a double has at most 17 digits, so the buffer cannot run out and the error code needs no
  // check.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(number),
                                     std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<size_t>(written.ptr - buffer));
  const size_t e = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  // from_chars does not accept a leading "+", and without this step the exponent would stay 0.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  std::string out = number < 0 ? "-" : "";
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point after the first digit
  // Exponent form is used only outside these bounds: 1e21 has n = 22 and prints "1e+21", 1e-7 has
  // n = -6 and prints "1e-7". The "+" is written out, and a single digit gets no point.
  if (n > 21 || n < -5) {
    out.push_back(digits[0]);
    if (k > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  } else if (k <= n) {
    // All digits lie before the point, so zeros fill the gap: 1500 has digits "15", k = 2 and n =
    // 4, which adds two zeros.
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (n > 0) {
    // The point falls inside the digits: 1234.5 has digits "12345" and n = 4, giving "1234" and
    // "5".
    out.append(digits, 0, static_cast<size_t>(n))
        .append(".")
        .append(digits, static_cast<size_t>(n));
  } else {
    // The point lies before the digits: 0.00015 has digits "15" and n = -3, so three zeros follow
    // "0.".
    out.append("0.").append(static_cast<size_t>(-n), '0').append(digits);
  }
  return out;
}

std::string js_string(const json::Value& value) {
  std::string out;
  append_js_string(value, out);
  return out;
}

std::string js_stringify(const json::Value& value) {
  std::string out;
  append_js_stringify(value, out);
  return out;
}

std::optional<uint32_t> js_array_index(std::string_view key) {
  // Ten digits are enough for the largest index and cannot overflow the 64-bit sum below.
  if (key.empty() || key.size() > 10) return std::nullopt;
  // Only the canonical spelling counts: "0" and "7" are indexes, "07" is an ordinary name.
  if (key.size() > 1 && key.front() == '0') return std::nullopt;
  uint64_t number = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  // The largest array index is 2^32 - 2; 4294967295 is therefore a plain name here, unlike in
  // ordered_index.
  if (number > 4294967294ULL) return std::nullopt;
  return static_cast<uint32_t>(number);
}

// Array elements are keyed by position, and a scalar gives an empty list. The pointers refer into
// `value`, so a temporary must not be passed if the list outlives it.
std::vector<JsEntry> js_entries(const json::Value& value) {
  std::vector<JsEntry> entries;
  if (value.is_array()) {
    entries.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) entries.push_back({std::to_string(i), &value[i]});
  } else if (value.is_object()) {
    entries.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it)
      entries.push_back({it.key(), &it.value()});
    // Index keys come first in numeric order, so "2" precedes "10". Two names compare as equal,
    // and the stable sort then leaves them in the order the object yields them.
    std::stable_sort(entries.begin(), entries.end(), [](const JsEntry& a, const JsEntry& b) {
      const auto ia = js_array_index(a.key);
      const auto ib = js_array_index(b.key);
      if (ia && ib) return *ia < *ib;
      return ia.has_value() && !ib.has_value();
    });
  }
  return entries;
}

// Request texts.
namespace {

// U+FEFF counts as space here and U+0085 does not, which is the reverse of Unicode's own
// White_Space property.
bool is_ecma_space(utf8proc_int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// The code point that ends just before `end`, with its start.
std::optional<std::pair<utf8proc_int32_t, size_t>> decode_before(std::string_view text,
                                                                 size_t end) {
  const size_t start = text::scalar_start_before(text, end);
  if (start == end) return std::nullopt;
  text::CodePoint cp = text::code_point_at(text, start);
  // The decoded sequence must reach exactly to `end`. Otherwise stray bytes follow it, and the
  // caller would take a character that is not really adjacent.
  if (cp.value < 0 || start + cp.length != end) return std::nullopt;
  return std::make_pair(cp.value, start);
}

void append_code_point(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buffer[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buffer);
  // The encoder writes no terminator, so the returned length decides how much is appended.
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

bool is_letter(utf8proc_int32_t cp) {
  utf8proc_category_t c = utf8proc_category(cp);
  // Only letters with case count. Letters without it, such as Hebrew ones, do not make a neighbour
  // for the sigma rule in unicode_lower.
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT;
}

// Maps `text` one code point at a time: a byte that starts no valid sequence
// is kept as it is, ASCII goes through `ascii`, and `wide(cp, at, out)`
// appends the mapping of every other code point found at `at`.
template <typename Ascii, typename Wide>
std::string map_case(std::string_view text, Ascii ascii, Wide wide) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const text::CodePoint cp = text::code_point_at(text, at);
    if (cp.value < 0) {
      out.push_back(text[at]);
    } else if (cp.value < 0x80) {
      out.push_back(ascii(static_cast<char>(cp.value)));
    } else {
      wide(cp, at, out);
    }
    // This also steps over an invalid byte, so code_point_at has to report a length of 1 there:
    // zero would loop forever, and more would drop bytes.
    at += cp.length;
  }
  return out;
}

// An index key: an optional "+" and one or more digits worth at most 2^32 - 1.
std::optional<uint64_t> ordered_index(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so a long key cannot overflow. Leading zeros are accepted: "+007"
    // is index 7.
    if (value > 4294967295ULL) return std::nullopt;
  }
  return value;
}

void stringify_into(std::string& out, const json::Value& value) {
  if (value.is_object() || value.is_array()) {
    bool object = value.is_object();
    out.push_back(object ? '{' : '[');
    bool first = true;
    if (object) {
      // Nested objects recurse through this function, not js_stringify, so the wider index rule
      // holds at every depth. Keys go through js_stringify for their quotes and escapes.
      for (const auto& [key, member] : js_ordered_entries(value)) {
        if (!first) out.push_back(',');
        first = false;
        out += js_stringify(json::Value(key));
        out.push_back(':');
        stringify_into(out, *member);
      }
    } else {
      for (const json::Value& element : value) {
        if (!first) out.push_back(',');
        first = false;
        stringify_into(out, element);
      }
    }
    out.push_back(object ? '}' : ']');
    return;
  }
  out += js_stringify(value);
}

}  // namespace

const json::Value& js_member(const json::Value& value, std::string_view key) {
  // A shared null gives the missing case something to refer to. Callers cannot tell an absent
  // member from one that is explicitly null.
  static const json::Value null;
  const json::Value* found = json::find_member(value, key);
  return found == nullptr ? null : *found;
}

bool js_truthy(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return false;
    case json::Value::value_t::boolean:
      return value.get<bool>();
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: {
      const double number = value.get<double>();
      // -0.0 compares equal to 0.0 and so is false too.
      return number != 0.0 && !std::isnan(number);
    }
    case json::Value::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      // Arrays and objects are true even when empty.
      return true;
  }
}

std::string_view trim_ecma_whitespace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    text::CodePoint cp = text::code_point_at(text, start);
    // An invalid byte ends the trimming, as it does at the other end, and stays in the result.
    if (cp.value < 0 || !is_ecma_space(cp.value)) break;
    start += cp.length;
  }
  size_t end = text.size();
  // Stopping at `start` keeps the second pass from crossing the first; text of nothing but spaces
  // gives an empty view. The result points into the caller's text.
  while (end > start) {
    auto last = decode_before(text, end);
    if (!last || !is_ecma_space(last->first)) break;
    end = last->second;
  }
  return text.substr(start, end - start);
}

std::vector<std::pair<std::string, const json::Value*>> js_ordered_entries(
    const json::Value& value) {
  std::vector<std::pair<std::string, const json::Value*>> entries;
  if (value.is_array()) {
    entries.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) entries.emplace_back(std::to_string(i), &value[i]);
    return entries;
  }
  if (!value.is_object()) return entries;
  // `indexed` and `named` hold positions in `stored`, not entries. Each position lands in exactly
  // one of them, so every entry can be moved out once at the end.
  std::vector<std::pair<uint64_t, size_t>> indexed;
  std::vector<size_t> named;
  std::vector<std::pair<std::string, const json::Value*>> stored;
  stored.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (auto index = ordered_index(it.key())) {
      indexed.emplace_back(*index, stored.size());
    } else {
      named.push_back(stored.size());
    }
    stored.emplace_back(it.key(), &it.value());
  }
  // Keys visited as "b", "10", "a", "2" come out as "2", "10", "b", "a". Different spellings of
  // one number, such as "7" and "+7", keep the order in which they were visited.
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.reserve(stored.size());
  for (const auto& [index, at] : indexed) entries.push_back(std::move(stored[at]));
  for (size_t at : named) entries.push_back(std::move(stored[at]));
  return entries;
}

std::string js_stringify_ordered(const json::Value& value) {
  std::string out;
  stringify_into(out, value);
  return out;
}

std::string unicode_lower(std::string_view text) {
  // The mapping captures the whole text because a sigma depends on its neighbours, which are read
  // from the input and not from the partly built output.
  return map_case(text, text::ascii_lower, [text](text::CodePoint cp, size_t at, std::string& out) {
    if (cp.value == 0x3A3) {
      // Capital sigma ends a word as the final form.
      auto before = decode_before(text, at);
      bool preceded = before && is_letter(before->first);
      bool followed = false;
      if (at + cp.length < text.size()) {
        text::CodePoint next = text::code_point_at(text, at + cp.length);
        followed = next.value >= 0 && is_letter(next.value);
      }
      // In "ΟΣ" the sigma has a letter before it and none after, so it becomes U+03C2. A sigma
      // alone, or with a letter after it, becomes U+03C3. An invalid byte next to it counts as no
      // letter.
      append_code_point(out, preceded && !followed ? 0x3C2 : 0x3C3);
    } else {
      text::append_lowercase(out, static_cast<char32_t>(cp.value));
    }
  });
}

std::string unicode_upper(std::string_view text) {
  return map_case(text, text::ascii_upper, [](text::CodePoint cp, size_t, std::string& out) {
    // utf8proc_toupper returns a single code point, so the sharp s and the Latin ligatures, whose
    // capitals take two or three letters, are spelled out here.
    switch (cp.value) {
      case 0xDF:
        out += "SS";
        break;
      case 0xFB00:
        out += "FF";
        break;
      case 0xFB01:
        out += "FI";
        break;
      case 0xFB02:
        out += "FL";
        break;
      case 0xFB03:
        out += "FFI";
        break;
      case 0xFB04:
        out += "FFL";
        break;
      case 0xFB05:
      case 0xFB06:
        out += "ST";
        break;
      default:
        append_code_point(out, utf8proc_toupper(cp.value));
    }
  });
}

}  // namespace qel::providers::antigravity
