/*
 * Tests a request against a fixed table of operations, so a shape the table does not list is
 * refused. well_formed_request picks the row by `op`, compares the member count, then looks up
 * each key and has has_type judge its value. The relay reads `op` and `timeoutMs` without further
 * tests after a true answer, so it must be called first.
 */
#include "request_check.hpp"

#include <array>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "wire/limits.hpp"

namespace qel::codemode {

namespace {

enum class Type { kUnsigned, kString, kObject, kReference, kIndices };

struct Key {
  std::string_view name;
  Type type;
};

// Only the first `count` of the four slots are read, so `count` must match the keys listed in the
// row.
struct Operation {
  std::string_view op;
  size_t count;
  std::array<Key, 4> keys;
};

constexpr std::array<Operation, 8> kOperations = {{
    {"list", 2, {{{"offset", Type::kUnsigned}, {"limit", Type::kUnsigned}}}},
    {"start",
     4,
     {{{"name", Type::kString},
       {"arguments", Type::kObject},
       {"resultMode", Type::kReference},
       {"timeoutMs", Type::kUnsigned}}}},
    {"poll", 1, {{{"requestId", Type::kString}}}},
    {"cancel", 1, {{{"requestId", Type::kString}}}},
    {"dispose", 1, {{{"requestId", Type::kString}}}},
    {"read_result",
     3,
     {{{"resultId", Type::kString}, {"offset", Type::kUnsigned}, {"limit", Type::kUnsigned}}}},
    {"release_result", 1, {{{"resultId", Type::kString}}}},
    {"measure_result_content", 2, {{{"resultId", Type::kString}, {"indices", Type::kIndices}}}},
}};

bool has_type(const json::Value& value, Type type) {
  switch (type) {
    case Type::kUnsigned:
      return json::unsigned_value(value).has_value();
    case Type::kString:
      return value.is_string();
    case Type::kObject:
      return value.is_object();
    case Type::kReference:
      return value.is_string() && value.get_ref<const std::string&>() == "reference";
    // Null and an empty array both pass; otherwise each element must be unsigned.
    case Type::kIndices:
      if (value.is_null()) return true;
      if (!value.is_array() || value.size() > kMaxPartIndices) return false;
      for (const json::Value& index : value) {
        if (!json::unsigned_value(index)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

bool well_formed_request(const json::Value& request) {
  const std::string* op = json::string_member(request, "op");
  if (op == nullptr) return false;
  for (const Operation& operation : kOperations) {
    if (operation.op != *op) continue;
    // The one extra member is `op`. With the count equal and each key found below, no other key
    // can be present: a poll has 2 members, so a third fails it.
    if (request.size() != operation.count + 1) return false;
    for (size_t i = 0; i < operation.count; ++i) {
      const Key& key = operation.keys[i];
      const json::Value* value = json::find_member(request, key.name);
      if (value == nullptr || !has_type(*value, key.type)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace qel::codemode
