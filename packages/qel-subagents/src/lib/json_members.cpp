/*
 * Wraps json::find_member for this namespace; string_member adds a type check, so callers need a
 * single null test for absent and mistyped members alike.
 */
#include "json_members.hpp"

#include "qel/json/member.hpp"
#include "qel/json/value.hpp"

namespace qel::subagents {

const json::Value* member(const json::Value& value, const char* key) {
  return json::find_member(value, key);
}

const std::string* string_member(const json::Value& value, const char* key) {
  const json::Value* found = member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace qel::subagents
