#pragma once
// The job supervisor program (supervisor/supervisor_main.cpp), ready to be
// exec'd: an in-memory file, sealed against change, made once per process.
#include "qel/platform/fd.hpp"
#include "qel/result.hpp"

namespace qel::platform::posix {

// The descriptor to hand to execveat with AT_EMPTY_PATH; it stays open (and
// close-on-exec) for the life of the process. Error: the system's message.
Result<NativeFd> supervisor_image();

}  // namespace qel::platform::posix
