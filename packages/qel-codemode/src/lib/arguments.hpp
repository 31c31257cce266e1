#pragma once
// The codemode tool's arguments.
#include <cstdint>
#include <string>
#include <variant>

#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::codemode {

struct ListRequest {
  uint64_t offset = 0;
  uint64_t limit = 32;
};
struct ExecuteRequest {
  std::string code;
  uint64_t timeout_ms = 30000;
};
using CodemodeRequest = std::variant<ListRequest, ExecuteRequest>;

// The first failing check's text, in the order timeoutMs, action, then the
// action's own keys.
Result<CodemodeRequest> parse_codemode_request(const json::Value& arguments);

}  // namespace qel::codemode
