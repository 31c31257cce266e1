#include "interrupt_watch.hpp"

#include <algorithm>

#include "quickjs.h"

namespace qel::codemode {

namespace {

// How late a cancel may be seen: the cancel flag has no way to wake us.
constexpr std::chrono::milliseconds kCancelLook{5};

}  // namespace

InterruptWatch::InterruptWatch(JSRuntime* runtime, std::chrono::steady_clock::time_point deadline,
                               sdk::CancelFlag cancel)
    : thread_([this, runtime, deadline, cancel = std::move(cancel)] {
        watch(runtime, deadline, cancel);
      }) {}

InterruptWatch::~InterruptWatch() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void InterruptWatch::watch(JSRuntime* runtime, std::chrono::steady_clock::time_point deadline,
                           sdk::CancelFlag cancel) {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (cancel && cancel->load())) {
      JS_RequestInterrupt(runtime);
      return;
    }
    wake_.wait_until(guard, std::min(deadline, now + kCancelLook));
  }
}

}  // namespace qel::codemode
