#include "spawner.hpp"

#include <linux/futex.h>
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
constexpr size_t kChildStackBytes = 64 * 1024;  // each of the two

// Set when the stack is unmapped (process exit, or the unloading of the
// module that holds this layer); read without touching the destroyed object.
std::atomic<bool> stack_gone{false};

// Until the kernel has cleared `word` at its process's exec or end.
void wait_cleared(int& word) {
  for (;;) {
    const int value = __atomic_load_n(&word, __ATOMIC_ACQUIRE);
    if (value == 0) return;
    // Not a private futex: the kernel's wake-up at exec is a shared one.
    ::syscall(SYS_futex, &word, FUTEX_WAIT, value, nullptr, nullptr, 0);
  }
}

// Two stacks, the supervisor's and the command's, serve every start: each
// process runs on its stack only until its exec, while the thread that
// created them waits, and starts take turns. The lowest page of each stays
// unmapped.
class ChildStack {
 public:
  ChildStack() {
    void* stack = ::mmap(nullptr, 2 * kChildStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
      error_ = errno;
      return;
    }
    base_ = static_cast<char*>(stack);
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    ::mprotect(base_, page, PROT_NONE);
    ::mprotect(base_ + kChildStackBytes, page, PROT_NONE);
  }
  ~ChildStack() {
    stack_gone = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (base_ != nullptr) ::munmap(base_, 2 * kChildStackBytes);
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
    view.command_stack = base_ + kChildStackBytes;
    const pid_t pid = ::__clone(qel_platform_child_entry, base_ + 2 * kChildStackBytes,
                                CLONE_VM | CLONE_VFORK | SIGCHLD, &view);
    const int error = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous);
    if (pid < 0) return fail(os_error_message(error));
    // The supervisor has exec'd, or failed, or was killed; a command that
    // exists runs on its stack here until it has exec'd or ended.
    if (view.failure.step == ChildStep::kNone && view.command_id != 0) {
      wait_cleared(view.command_pending);
    }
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
