#pragma once
// Texts for the system's error codes (errno values on POSIX).
#include <string>

namespace qel::platform {

// How an operating-system error is shown everywhere: the system's own
// message, then " (os error " and the code in decimal and ")", e.g. "No
// such file or directory (os error 2)". Thread-safe. Every error that this
// layer returns for a failed system call is this text alone, so that
// callers can put it after their own step name.
std::string os_error_text(int code);

// The system's message alone, e.g. "No such file or directory", for the
// first half of the text above. Thread-safe.
std::string os_error_message(int code);

}  // namespace qel::platform
