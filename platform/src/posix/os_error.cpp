#include "qel/platform/os_error.hpp"

#include <string.h>

namespace qel::platform {

std::string os_error_text(int code) {
  return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_message(int code) {
  char buffer[256];
  // GNU strerror_r: returns either the buffer or a static text.
  return ::strerror_r(code, buffer, sizeof buffer);
}

}  // namespace qel::platform
