/*
 * Looks up one key in a value and answers null both for a non-object and for an absent key.
 */
#include "qel/json/member.hpp"

#include "qel/json/value.hpp"

namespace qel::json {

const Value* find_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace qel::json
