#include "spawner.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "qel/platform/os_error.hpp"

// The C library's clone under its second name: ThreadSanitizer intercepts
// `clone` as a fork and would run its fork bookkeeping inside the memory the
// child shares with us.
extern "C" int __clone(int (*entry)(void*), void* stack, int flags, void* argument, ...);

namespace qel::platform::posix {
namespace {

constexpr const char* kStoppedText = "the process spawner has stopped";
constexpr size_t kChildStackBytes = 64 * 1024;

// Set when the stack is unmapped (process exit, or the unloading of the
// module that holds this layer); read without touching the destroyed object.
std::atomic<bool> stack_gone{false};

// One stack serves every child: each runs on it only until its exec, while
// the thread that created it waits, and starts take turns. The lowest page
// stays unmapped.
class ChildStack {
 public:
  ChildStack() {
    void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
      error_ = errno;
      return;
    }
    base_ = static_cast<char*>(stack);
    ::mprotect(base_, static_cast<size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
  }
  ~ChildStack() {
    stack_gone = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (base_ != nullptr) ::munmap(base_, kChildStackBytes);
    base_ = nullptr;
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  Result<pid_t> spawn(ChildView& view) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (base_ == nullptr) return fail(error_ != 0 ? os_error_message(error_) : kStoppedText);
    // Every signal stays blocked until the child has reset its handlers, so
    // that no handler of the host ever runs in the child's shared memory;
    // the raw call blocks the C library's own signals too.
    const unsigned long all = ~0UL;
    unsigned long previous = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, sizeof all);
    const pid_t pid = ::__clone(qel_platform_child_entry, base_ + kChildStackBytes,
                                CLONE_VM | CLONE_VFORK | SIGCHLD, &view);
    const int error = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous);
    if (pid < 0) return fail(os_error_message(error));
    return pid;
  }

 private:
  std::mutex mutex_;
  char* base_ = nullptr;
  int error_ = 0;
};

}  // namespace

Result<pid_t> spawn_child(ChildView& view) {
  if (stack_gone) return fail(kStoppedText);
  static ChildStack stack;
  return stack.spawn(view);
}

}  // namespace qel::platform::posix
