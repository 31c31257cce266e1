#pragma once
// The checked arguments of one delegate_task call.
#include <cstdint>
#include <string>

#include "qel/json/fwd.hpp"
#include "qel/result.hpp"

namespace qel::subagents {

struct DelegateArgs {
  std::string task;  // exactly as the model gave it
  std::string role;  // trimmed
  uint64_t max_turns = 8;
  uint64_t timeout_seconds = 300;
};

// The first rule broken gives its text; keys other than the four are
// ignored (__qel among them).
Result<DelegateArgs> parse_delegate_args(const json::Value& arguments);

}  // namespace qel::subagents
