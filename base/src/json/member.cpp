/*
 * Looks up a key in a JSON object and hands its value back only when it has the type asked for.
 * The typed lookups all go through find_member, so a missing key, a value of another type and an
 * `object` that is no object look the same to the caller: a null pointer, an empty optional or the
 * fallback. Returned pointers point into the object and are good only while that member stays in
 * place.
 */
#include "qel/json/member.hpp"

#include <limits>
#include <utility>

#include "qel/json/value.hpp"

namespace qel::json {

const Value* find_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// as_const picks the overload above; without it this would call itself. Casting the const away is
// sound because the object came in as non-const.
Value* find_member(Value& object, std::string_view key) {
  return const_cast<Value*>(find_member(std::as_const(object), key));
}

const std::string* string_member(const Value& object, std::string_view key) {
  const Value* found = find_member(object, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::string string_member_or(const Value& object, std::string_view key, std::string_view fallback) {
  const std::string* found = string_member(object, key);
  return found != nullptr ? *found : std::string(fallback);
}

std::optional<bool> bool_member(const Value& object, std::string_view key) {
  const Value* found = find_member(object, key);
  if (found == nullptr || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// A non-negative integer counts even when it is stored as signed; a float such as 3.0 does not.
std::optional<uint64_t> unsigned_value(const Value& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  const int64_t signed_value = value.get<int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<uint64_t>(signed_value);
}

std::optional<uint64_t> unsigned_member(const Value& object, std::string_view key) {
  const Value* found = find_member(object, key);
  return found == nullptr ? std::nullopt : unsigned_value(*found);
}

std::optional<int64_t> integer_member(const Value& object, std::string_view key) {
  const Value* found = find_member(object, key);
  if (found == nullptr || !found->is_number_integer()) return std::nullopt;
  if (!found->is_number_unsigned()) return found->get<int64_t>();
  const uint64_t unsigned_value = found->get<uint64_t>();
  // Tested before the cast, since 9223372036854775808 does not fit an int64_t and would come out
  // negative.
  if (unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return static_cast<int64_t>(unsigned_value);
}

const Value* object_member(const Value& object, std::string_view key) {
  const Value* found = find_member(object, key);
  return found != nullptr && found->is_object() ? found : nullptr;
}

const Value* array_member(const Value& object, std::string_view key) {
  const Value* found = find_member(object, key);
  return found != nullptr && found->is_array() ? found : nullptr;
}

}  // namespace qel::json
