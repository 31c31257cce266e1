#pragma once
// Looking up one member of a value that may not be an object.
#include <string_view>

#include "qel/json/fwd.hpp"

namespace qel::json {

// The member `key` of `object`, or null when `object` is not an object or
// has no such member. The pointer lives as long as the member does.
const Value* find_member(const Value& object, std::string_view key);

}  // namespace qel::json
