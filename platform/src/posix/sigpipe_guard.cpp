/*
 * Blocks SIGPIPE in the calling thread for the guard's lifetime and restores the old mask at its
 * end, so a guard must be destroyed on the thread that made it.
 */
#include "sigpipe_guard.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace qel::platform::posix {
namespace {

sigset_t sigpipe_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeGuard::SigpipeGuard() noexcept {
  sigset_t block = sigpipe_set();
  pthread_sigmask(SIG_BLOCK, &block, &previous_mask_);
  // A SIGPIPE that was pending before the write belongs to someone else.
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0) was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  // Standard signals do not queue: a SIGPIPE raised while one was pending merges with it, and
  // taking it out would lose the earlier one.
  if (raised_ && !was_pending_) {
    sigset_t set = sigpipe_set();
    const timespec no_wait{0, 0};
    while (sigtimedwait(&set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

}  // namespace qel::platform::posix
