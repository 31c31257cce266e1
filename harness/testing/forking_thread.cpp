#include "qel/harness/forking_thread.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

// The C library's clone under its second name, which ThreadSanitizer does
// not take for a fork of its own to watch.
extern "C" int __clone(int (*entry)(void*), void* stack, int flags, void* argument, ...);

namespace qel::harness::testing {
namespace {

constexpr size_t kCopyStack = 64 * 1024;

// A copy's whole life: three seconds asleep, in raw system calls only, as
// it shares the host's memory.
__attribute__((no_sanitize("address", "thread", "undefined"))) int sleep_three_seconds(void*) {
  const timespec three_seconds{3, 0};
  ::syscall(SYS_nanosleep, &three_seconds, nullptr);
  ::syscall(SYS_exit, 0);
  return 0;
}

}  // namespace

ForkingThread::ForkingThread() : thread_([this] { run(); }) {}

ForkingThread::~ForkingThread() {
  stop_ = true;
  thread_.join();
}

void ForkingThread::run() {
  while (!stop_) {
    void* stack = ::mmap(nullptr, kCopyStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack != MAP_FAILED) {
      const pid_t copy = ::__clone(sleep_three_seconds, static_cast<char*>(stack) + kCopyStack,
                                   CLONE_VM | SIGCHLD, nullptr);
      if (copy > 0) {
        copies_.push_back({copy, stack});
      } else {
        ::munmap(stack, kCopyStack);
      }
    }
    std::erase_if(copies_, [](const Copy& c) { return c.ended(false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const Copy& copy : copies_) {
    ::kill(copy.pid, SIGKILL);
    copy.ended(true);
  }
}

bool ForkingThread::Copy::ended(bool wait) const {
  if (::waitpid(pid, nullptr, wait ? 0 : WNOHANG) == 0) return false;
  ::munmap(stack, kCopyStack);
  return true;
}

}  // namespace qel::harness::testing
