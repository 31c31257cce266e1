#pragma once
// Texts for the system's error codes (errno values on POSIX).
#include <string>

namespace qel::platform {

// The system's own message, e.g. "No such file or directory". Thread-safe.
// Every error that this layer returns for a failed system call is this text
// alone, so that callers can put it after their own step name.
std::string os_error_message(int code);

}  // namespace qel::platform
