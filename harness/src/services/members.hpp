#pragma once
// Reading members of a request without trusting its shape.
#include <cstdint>
#include <optional>
#include <string>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"

namespace qel::harness::services {

// The string under `key`, or an empty text when the value is no object or the member no string.
inline std::string string_member(const json::Value& value, const char* key) {
  return json::string_member_or(value, key, "");
}

// A non-negative integer, whichever way the value was built.
inline std::optional<uint64_t> count_member(const json::Value& value, const char* key) {
  return json::unsigned_member(value, key);
}

}  // namespace qel::harness::services
