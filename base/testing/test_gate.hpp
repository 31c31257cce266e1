#pragma once
// A one-shot gate: threads wait at it until the test opens it, once; after
// that nobody waits.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qel::test_support {

class Gate {
 public:
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return open_; });
  }
  // False when the gate stayed shut for `limit`.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace qel::test_support
