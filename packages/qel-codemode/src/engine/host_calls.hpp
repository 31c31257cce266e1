#pragma once
// Tool calls a script starts through the host, and the poll step that
// finishes them.
#include <string>
#include <vector>

#include "wire/execution_state.hpp"

namespace qel::codemode {

// The native behind start(name, argumentsJSON): the call's token.
Result<uint64_t> native_start(ExecutionState& state, const std::string& name,
                              const std::string& arguments);

// One finished call, to be handed to the script's settle function.
struct Settlement {
  std::string payload;
  uint64_t token = 0;
  bool ok = true;
  bool large = false;
};

struct HostPollStep {
  std::vector<Settlement> settlements;
  bool terminated = false;  // a tool result asked to end the script
};

// Asks the host about every pending call (the one started last first).
// An error ends the run with its text.
Result<HostPollStep> poll_host_calls(ExecutionState& state);

}  // namespace qel::codemode
