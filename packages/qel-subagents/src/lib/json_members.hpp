#pragma once
// Lookups in the JSON objects of one call: its arguments and the host's
// replies. Each answers null when the value is not an object, the key is
// absent, or (string_member) the member is not a string. The pointers live
// as long as `value` is left unchanged.
#include <string>

#include "qel/json/fwd.hpp"

namespace qel::subagents {

const json::Value* member(const json::Value& value, const char* key);
const std::string* string_member(const json::Value& value, const char* key);

}  // namespace qel::subagents
