#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "qel/json/value.hpp"

namespace qel::providers::antigravity {
namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;

double as_double(const json::Value& number) {
  if (number.is_number_unsigned()) return static_cast<double>(number.get<uint64_t>());
  if (number.is_number_integer()) return static_cast<double>(number.get<int64_t>());
  return number.get<double>();
}

void append_js_string_literal(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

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
      append_js_string_literal(entry.key, out);
      out.push_back(':');
      append_js_stringify(*entry.value, out);
    }
    out.push_back('}');
  } else if (value.is_string()) {
    append_js_string_literal(value.get_ref<const std::string&>(), out);
  } else {
    append_js_string(value, out);
  }
}

}  // namespace

http::Headers code_assist_headers(std::string_view access_token, std::string_view user_agent) {
  return {
      {"User-Agent", std::string(user_agent)},
      {"Authorization", "Bearer " + std::string(access_token)},
      {"Content-Type", "application/json"},
  };
}

json::Value js_number_to_json(double number) {
  if (std::fabs(number) <= kMaxSafeInteger && std::trunc(number) == number) {
    return static_cast<int64_t>(number);  // -0.0 converts to 0
  }
  if (!std::isfinite(number)) return nullptr;
  return number;
}

std::string js_number_to_string(double number) {
  if (std::isnan(number)) return "NaN";
  if (number == 0) return "0";
  if (std::isinf(number)) return number < 0 ? "-Infinity" : "Infinity";
  // The shortest round-trip digits and their decimal exponent, from the
  // scientific form of to_chars: "d[.ddd]e[+-]x".
  char buffer[64];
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
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  std::string out = number < 0 ? "-" : "";
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point after the first digit
  if (n > 21 || n < -5) {
    out.push_back(digits[0]);
    if (k > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  } else if (k <= n) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (n > 0) {
    out.append(digits, 0, static_cast<size_t>(n))
        .append(".")
        .append(digits, static_cast<size_t>(n));
  } else {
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
  if (key.empty() || key.size() > 10) return std::nullopt;
  if (key.size() > 1 && key.front() == '0') return std::nullopt;
  uint64_t number = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > 4294967294ULL) return std::nullopt;
  return static_cast<uint32_t>(number);
}

std::vector<JsEntry> js_entries(const json::Value& value) {
  std::vector<JsEntry> entries;
  if (value.is_array()) {
    entries.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) entries.push_back({std::to_string(i), &value[i]});
  } else if (value.is_object()) {
    entries.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it)
      entries.push_back({it.key(), &it.value()});
    std::stable_sort(entries.begin(), entries.end(), [](const JsEntry& a, const JsEntry& b) {
      const auto ia = js_array_index(a.key);
      const auto ib = js_array_index(b.key);
      if (ia && ib) return *ia < *ib;
      return ia.has_value() && !ib.has_value();
    });
  }
  return entries;
}

}  // namespace qel::providers::antigravity
