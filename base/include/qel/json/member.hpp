#pragma once
// Looking up one member of a value that may not be an object. Each lookup
// answers none (or null) when `object` is not an object, has no member
// `key`, or the member is not of the type asked for. Pointers live as long
// as the member does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/fwd.hpp"

namespace qel::json {

// The member `key` of `object`, of any type.
const Value* find_member(const Value& object, std::string_view key);
// The same, for a member the caller may change or move out.
Value* find_member(Value& object, std::string_view key);

// The member as a string.
const std::string* string_member(const Value& object, std::string_view key);
// A copy of the string member, or `fallback` when there is none.
std::string string_member_or(const Value& object, std::string_view key, std::string_view fallback);
// The member as a boolean.
std::optional<bool> bool_member(const Value& object, std::string_view key);
// The value as a non-negative integer, whichever way it was built (the
// reader gives every such literal the unsigned type; a built value may hold
// a signed one).
std::optional<uint64_t> unsigned_value(const Value& value);
// The member as a non-negative integer, as unsigned_value reads it.
std::optional<uint64_t> unsigned_member(const Value& object, std::string_view key);
// The member as an integer that fits in 64 signed bits, negative or not.
std::optional<int64_t> integer_member(const Value& object, std::string_view key);
// The member as an object.
const Value* object_member(const Value& object, std::string_view key);
// The member as an array.
const Value* array_member(const Value& object, std::string_view key);

}  // namespace qel::json
