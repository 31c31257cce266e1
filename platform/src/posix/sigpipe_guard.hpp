#pragma once
// Keeps a SIGPIPE raised by this thread's write from reaching the process.
//
// A write to a pipe whose reader is gone raises SIGPIPE at the writing
// thread. With the signal blocked on that thread for the write, it stays
// pending there instead, and is taken back out with a zero-time
// sigtimedwait before the old mask returns. Nothing process-wide changes,
// so a host that handles or ignores SIGPIPE itself keeps doing so.
#include <signal.h>

namespace qel::platform::posix {

class SigpipeGuard {
 public:
  SigpipeGuard() noexcept;
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // Call when the guarded write failed with EPIPE.
  void saw_epipe() noexcept { raised_ = true; }

 private:
  sigset_t previous_mask_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace qel::platform::posix
