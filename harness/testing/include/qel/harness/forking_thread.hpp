#pragma once
// A host thread that forks all the time, for suites that check that a fork
// without exec in another thread of the host holds nothing of a plug-in's
// jobs open. Link the target qel_harness_fixture.
#include <sys/types.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qel::harness::testing {

// Makes a copy of the process every 10 ms, as a fork without exec does:
// each copy takes its own copy of every descriptor the host holds at that
// moment and keeps it for three seconds. The copies share the host's memory
// instead of copying it, so that what copying it costs the host (page
// tables and copy-on-write faults, heavy under a sanitizer) does not blur
// what they hold. Each is reaped as it ends, and killed when the object is
// destroyed.
class ForkingThread {
 public:
  ForkingThread();
  ~ForkingThread();
  ForkingThread(const ForkingThread&) = delete;
  ForkingThread& operator=(const ForkingThread&) = delete;

 private:
  struct Copy {
    pid_t pid;
    void* stack;
    // Reaps it (waiting for it when asked to) and frees its stack.
    bool ended(bool wait) const;
  };
  void run();

  std::atomic<bool> stop_{false};
  std::vector<Copy> copies_;
  std::thread thread_;
};

}  // namespace qel::harness::testing
