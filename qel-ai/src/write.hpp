#pragma once
// What every AI record writer shares. Writers build ordered JSON values in
// declaration order and never fail; the JSON module writes the text.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qel/json/value.hpp"

namespace qel::ai {

// A float as written: a finite value stays a float (5.0 is not 5), a value
// that is not finite becomes null.
[[nodiscard]] inline json::Value write_f64(double value) {
  if (!std::isfinite(value)) return nullptr;
  return json::Value(value);
}

// A text as written, for put_optional.
[[nodiscard]] inline json::Value write_text(const std::string& text) {
  return json::Value(text);
}

// An empty object, to be filled with `put` in declaration order.
[[nodiscard]] inline json::Value object() {
  return json::Value::object();
}

// Sets a key of the object: a new key goes last, a key the object holds
// already takes the new value in its first place.
inline void put(json::Value& object, std::string_view key, json::Value value) {
  object[std::string(key)] = std::move(value);
}

// Adds the key only when the field is present.
template <class T, class F>
void put_optional(json::Value& object, std::string_view key, const std::optional<T>& field,
                  F&& write) {
  if (field) put(object, key, write(*field));
}

// The name of a named enum member.
[[nodiscard]] inline json::Value write_enum(std::size_t index,
                                            std::span<const std::string_view> names) {
  return json::Value(std::string(names[index]));
}

}  // namespace qel::ai
