#pragma once
// What every AI record writer shares. Writers build ordered JSON values in
// declaration order and never fail; the JSON module writes the text.
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "qel/json/json.hpp"

namespace qel::ai {

// A float as written: a finite value stays a float (5.0 is not 5), a value
// that is not finite becomes null.
inline json::Value write_f64(double value) {
  if (!std::isfinite(value)) return nullptr;
  return json::Value(value);
}

// An empty object, to be filled with `put` in declaration order.
inline json::Value object() {
  return json::Value::object();
}

// Adds a key the object does not hold yet. Writers add each key once, so
// the ordered map's lookup for an existing key is skipped.
inline void put(json::Value& object, std::string_view key, json::Value value) {
  auto& members = object.get_ref<json::Value::object_t&>();
  members.json::Value::object_t::Container::emplace_back(std::string(key), std::move(value));
}

// Adds the key only when the field is present.
template <class T, class F>
void put_optional(json::Value& object, std::string_view key, const std::optional<T>& field,
                  F&& write) {
  if (field) put(object, key, write(*field));
}

// The name of a named enum member.
inline json::Value write_enum(std::size_t index, std::span<const std::string_view> names) {
  return json::Value(std::string(names[index]));
}

}  // namespace qel::ai
