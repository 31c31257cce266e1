#pragma once
// The engine program this deliverable carries, held once per process in a
// sealed memory file (see platform/memory_program.hpp).
#include "qel/platform/memory_program.hpp"
#include "qel/result.hpp"

namespace qel::codemode {

// The program, made at the first call; a failure is tried again at the
// next. Error: the system's message.
Result<const platform::MemoryProgram*> engine_program();

}  // namespace qel::codemode
