#pragma once
// Holds off the cancellation of the calling thread (pthread_cancel) while
// it lives: a cancellation that acted inside the layer would unwind
// through its noexcept closes (std::terminate) or leave a job half made.
// A cancellation asked for meanwhile acts at the thread's next
// cancellation point after it.
#include <pthread.h>

namespace qel::platform::posix {

class CancelGuard {
 public:
  CancelGuard() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~CancelGuard() { pthread_setcancelstate(previous_, nullptr); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace qel::platform::posix
