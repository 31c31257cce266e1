#pragma once
// The ask_user command: answers with a selector or an editor for the first
// question, or with a message. It never talks to the host.
#include <cstdint>

#include "qel/sdk/abi.hpp"

namespace qel::ask {

// `input` is borrowed; `reply` may be null (then 1 and nothing written).
uint32_t run_ask_user_command(const abi::HostStr* input, abi::HostStr* reply);

}  // namespace qel::ask
