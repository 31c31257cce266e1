/*
 * Runs one thread that sleeps until arm() supplies a deadline and cancel flag, then requests the
 * engine's interrupt once when either is due; lock_ guards what it shares with arm() and the
 * destructor.
 */
#include "interrupt_watch.hpp"

#include <algorithm>

#include "quickjs.h"

namespace qel::codemode {

namespace {

// How late a cancel may be seen: the cancel flag has no way to wake us.
constexpr std::chrono::milliseconds kCancelLook{5};

}  // namespace

InterruptWatch::InterruptWatch(JSRuntime* runtime) : thread_([this, runtime] { watch(runtime); }) {}

InterruptWatch::~InterruptWatch() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void InterruptWatch::arm(std::chrono::steady_clock::time_point deadline, CancelFlag cancel) {
  {
    std::lock_guard guard(lock_);
    run_.emplace(Run{deadline, std::move(cancel)});
  }
  wake_.notify_one();
}

void InterruptWatch::watch(JSRuntime* runtime) {
  std::unique_lock guard(lock_);
  wake_.wait(guard, [&] { return stopping_ || run_.has_value(); });
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= run_->deadline || (run_->cancel && run_->cancel->load())) {
      JS_RequestInterrupt(runtime);
      return;
    }
    // With 2 ms left this wakes at the deadline; with 100 ms left it wakes after 5 ms to look at
    // the flag.
    wake_.wait_until(guard, std::min(run_->deadline, now + kCancelLook));
  }
}

}  // namespace qel::codemode
