#pragma once
// The JavaScript the engine runs before a script: the script API's globals.
#include <string_view>

namespace qel::codemode {

// The script API's installer: a function of (start, log, emit, select,
// referenceOps, catalogJSON) that defines the frozen globals tools, print and
// console and answers the settle function of finished host calls.
std::string_view bootstrap_source();

}  // namespace qel::codemode
