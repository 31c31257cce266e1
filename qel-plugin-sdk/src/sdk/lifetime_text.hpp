#pragma once
// Texts the host may keep for the rest of the process (tool definitions,
// command, shortcut and flag names and descriptions).
#include <string_view>

#include "qel/sdk/abi.hpp"

namespace qel::sdk::detail {

// An exact-size plug-in copy of `text` that is never released. The copies
// stay listed in a holder that is never destroyed, so leak checkers see them
// as still in use rather than lost.
abi::HostStr lifetime_text(std::string_view text);

}  // namespace qel::sdk::detail
