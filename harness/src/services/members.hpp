#pragma once
// Reading members of a request without trusting its shape.
#include <cstdint>
#include <optional>
#include <string>

#include "qel/json/json.hpp"

namespace qel::harness::services {

// The string under `key`, or an empty text when the value is no object or the member no string.
inline std::string string_member(const json::Value& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A non-negative integer, whichever way the value was built.
inline std::optional<uint64_t> count_member(const json::Value& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t signed_value = it->get<int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<uint64_t>(signed_value);
}

}  // namespace qel::harness::services
