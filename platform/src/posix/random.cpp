#include "qel/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "qel/platform/os_error.hpp"

namespace qel::platform {

// The kernel's source directly: no library state to reseed after a fork.
Status fill_random(std::span<std::uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    filled += static_cast<size_t>(got);
  }
  return ok_status();
}

}  // namespace qel::platform
