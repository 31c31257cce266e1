#pragma once
// The tool result of a finished call, always in the host result envelope
// ("$qelToolResult": 1).
#include <string>

#include "qel/json/json.hpp"

namespace qel::codemode {

// Never fails; an envelope over 1 MiB becomes the overflow form.
std::string build_codemode_result(json::Value finished);

}  // namespace qel::codemode
