// Waiting for a descriptor to become readable, with a time limit or by
// looking again for a short while.
#include <poll.h>

#include <cerrno>

#include "qel/platform/fd.hpp"
#include "qel/platform/os_error.hpp"

namespace qel::platform {

Result<bool> wait_readable(NativeFd fd, std::chrono::milliseconds limit) {
  pollfd watched{fd, POLLIN, 0};
  const int ready = ::poll(&watched, 1, static_cast<int>(std::max<int64_t>(0, limit.count())));
  if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
  return ready > 0;
}

Result<bool> spin_until_readable(NativeFd fd, std::chrono::microseconds spin) {
  const auto until = std::chrono::steady_clock::now() + spin;
  do {
    auto ready = wait_readable(fd, std::chrono::milliseconds(0));
    if (!ready || *ready) return ready;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace qel::platform
