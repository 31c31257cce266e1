#include "spawner.hpp"

#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "qel/platform/os_error.hpp"

// The C library's clone under its second name: ThreadSanitizer intercepts
// `clone` as a fork and would run its fork bookkeeping inside the memory the
// child shares with us.
extern "C" int __clone(int (*entry)(void*), void* stack, int flags, void* argument, ...);

namespace qel::platform::posix {
namespace {

// The command needs little before its exec; the supervisor's deepest call
// holds one directory read of 4 KiB.
constexpr size_t kCommandStackBytes = 16 * 1024;
constexpr size_t kSupervisorStackBytes = 32 * 1024;
constexpr size_t kControlBytes = 64;  // the waited-on words, at the very top
// Blocks kept for later jobs; one per job that runs at the same time, up to
// this many.
constexpr size_t kKeptBlocks = 16;

size_t page_size() {
  static const size_t size = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : size_t{4096};
  }();
  return size;
}

size_t round_up(size_t bytes) {
  const size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

// One block: a guard page, the command's stack, a guard page, the
// supervisor's stack with the control words above it.
struct Layout {
  size_t command = round_up(kCommandStackBytes);
  size_t supervisor = round_up(kSupervisorStackBytes + kControlBytes);
  size_t total = 2 * page_size() + command + supervisor;
};

const Layout& layout() {
  static const Layout sizes;
  return sizes;
}

// Set when the pool is destroyed (process exit, or the unloading of the
// module that holds this layer); read without touching the destroyed object.
std::atomic<bool> pool_gone{false};

class Pool {
 public:
  // keep() runs in destructors, where a growth that ran out of memory
  // would end the process.
  Pool() { kept_.reserve(kKeptBlocks); }
  ~Pool() {
    pool_gone = true;
    std::lock_guard lock(mutex_);
    for (char* base : kept_) ::munmap(base, layout().total);
    kept_.clear();
  }
  char* take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return nullptr;
    char* base = kept_.back();
    kept_.pop_back();
    return base;
  }
  // False when the block is not kept.
  bool keep(char* base) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kKeptBlocks) return false;
    kept_.push_back(base);
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<char*> kept_;
};

Pool& pool() {
  static Pool blocks;
  return blocks;
}

Result<char*> map_block() {
  const Layout& sizes = layout();
  void* mapped = ::mmap(nullptr, sizes.total, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) return fail(os_error_text(errno));
  auto* base = static_cast<char*>(mapped);
  const size_t page = page_size();
  if (::mprotect(base, page, PROT_NONE) != 0 ||
      ::mprotect(base + page + sizes.command, page, PROT_NONE) != 0) {
    const int error = errno;
    ::munmap(base, sizes.total);
    return fail(os_error_text(error));
  }
  return base;
}

// Until the kernel or the supervisor has cleared `word`.
void wait_cleared(int& word) {
  for (;;) {
    const int value = __atomic_load_n(&word, __ATOMIC_ACQUIRE);
    if (value == 0) return;
    // Not a private futex: the kernel's wake-up at a process's end is a
    // shared one.
    ::syscall(SYS_futex, &word, FUTEX_WAIT, value, nullptr, nullptr, 0);
  }
}

}  // namespace

JobMemory::~JobMemory() {
  if (base_ == nullptr) return;
  if (pool_gone || !pool().keep(base_)) ::munmap(base_, layout().total);
}

JobMemory::JobMemory(JobMemory&& other) noexcept : base_(std::exchange(other.base_, nullptr)) {}

JobMemory& JobMemory::operator=(JobMemory&& other) noexcept {
  if (this != &other) {
    JobMemory dropped(std::move(*this));
    base_ = std::exchange(other.base_, nullptr);
  }
  return *this;
}

Result<JobMemory> JobMemory::take() {
  char* base = pool_gone ? nullptr : pool().take();
  if (base == nullptr) {
    auto mapped = map_block();
    if (!mapped) return std::move(mapped).take_error();
    base = *mapped;
  }
  return JobMemory(base);
}

char* JobMemory::command_stack_top() const noexcept {
  return base_ + page_size() + layout().command;
}

char* JobMemory::supervisor_stack_top() const noexcept {
  return base_ + layout().total - kControlBytes;
}

int* JobMemory::supervisor_pending() const noexcept {
  return reinterpret_cast<int*>(base_ + layout().total - kControlBytes);
}

int* JobMemory::command_pending() const noexcept {
  return supervisor_pending() + 1;
}

int* JobMemory::supervisor_go() const noexcept {
  return supervisor_pending() + 2;
}

namespace {

// Cleared once a clone has refused CLONE_PIDFD.
std::atomic<bool> clone_gives_pidfds{true};

long clone_with_signals_blocked(int (*entry)(void*), void* stack, int flags, void* argument,
                                int* parent_word, int* child_word) {
  const unsigned long all = ~0UL;
  unsigned long previous = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, sizeof all);
  const long pid = ::__clone(entry, stack, flags, argument, parent_word, nullptr, child_word);
  const int error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous);
  errno = error;
  return pid;
}

// EPERM from a sandbox, EINVAL from a kernel before 5.2, ENOSYS from a
// filter that answers so: anything but a shortage.
bool refuses_flag(int error) {
  return error == EPERM || error == EINVAL || error == ENOSYS;
}

// 0 when pidfd_open gives a pidfd of this process, else its error code.
int pidfd_open_refusal() {
  const UniqueFd own(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  return own ? 0 : errno;
}

}  // namespace

CloneOutcome clone_watched(int (*entry)(void*), void* stack, int flags, void* argument,
                           int* child_word, int* go) {
  CloneOutcome outcome;
  if (clone_gives_pidfds.load(std::memory_order_relaxed)) {
    if (go != nullptr) __atomic_store_n(go, kGo, __ATOMIC_RELEASE);
    int process = -1;
    const long pid = clone_with_signals_blocked(entry, stack, flags | CLONE_PIDFD, argument,
                                                &process, child_word);
    if (pid >= 0) {
      outcome.made = true;
      outcome.pid = pid;
      outcome.process.reset(process);
      return outcome;
    }
    outcome.error.error = errno;
    if (!refuses_flag(errno)) return outcome;
  }
  // Asked of this process first, so that a refusal leaves no process made
  // that could not be watched.
  if (const int refused = pidfd_open_refusal(); refused != 0) {
    outcome.error.call = CloneError::Call::kPidfd;
    outcome.error.pidfd_open_error = refused;
    if (outcome.error.error == 0) outcome.error.error = EPERM;
    return outcome;
  }
  clone_gives_pidfds.store(false, std::memory_order_relaxed);
  if (go != nullptr) __atomic_store_n(go, kWaitForPidfd, __ATOMIC_RELEASE);
  const long pid = clone_with_signals_blocked(entry, stack, flags, argument, nullptr, child_word);
  if (pid < 0) {
    outcome.error = {CloneError::Call::kClone, errno, 0};
    return outcome;
  }
  outcome.pid = pid;
  outcome.process.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!outcome.process) {
    const int error = errno;
    outcome.error = {
        error == ESRCH ? CloneError::Call::kAlreadyGone : CloneError::Call::kPidfdOfChild, error,
        0};
  } else {
    outcome.made = true;
  }
  if (go != nullptr) {
    __atomic_store_n(go, outcome.made ? kGo : kGiveUp, __ATOMIC_RELEASE);
    ::syscall(SYS_futex, go, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
  return outcome;
}

void wait_and_reap(const UniqueFd& process, pid_t pid) noexcept {
  siginfo_t info{};
  int waited;
  while ((waited = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process.get()), &info,
                            WEXITED)) < 0 &&
         errno == EINTR) {
  }
  // ECHILD: the host's own SIGCHLD handling reaped it, once it had ended.
  if (waited == 0 || errno == ECHILD) return;
  // Refused: EINVAL before 5.4, ENOSYS or EPERM from a sandbox. The memory
  // it runs in goes back to the layer after this, so the way round waits
  // for its end whatever the refusal was.
  pollfd ended{process.get(), POLLIN, 0};
  int polled;
  while ((polled = ::poll(&ended, 1, -1)) < 0 && errno == EINTR) {
  }
  const int options = polled == 1 ? WEXITED | WNOHANG : WEXITED;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, options) < 0 && errno == EINTR) {
  }
}

SpawnOutcome spawn_child(ChildView& view, JobMemory& memory, UniqueFd& close_job_end) {
  int& supervisor_pending = *memory.supervisor_pending();
  int& command_pending = *memory.command_pending();
  supervisor_pending = command_pending = 1;
  view.supervisor_pending = &supervisor_pending;
  view.command_pending = &command_pending;
  view.go = memory.supervisor_go();
  view.command_stack = memory.command_stack_top();
  view.host_id = ::getpid();
  CloneOutcome cloned =
      clone_watched(qel_platform_supervisor_entry, memory.supervisor_stack_top(),
                    CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, &view, &supervisor_pending, view.go);
  // The supervisor has a copy of it now: a fork in another thread finds no
  // more of it here from this point on.
  close_job_end.reset();
  SpawnOutcome outcome;
  outcome.error = cloned.error;
  if (!cloned.made && cloned.pid == 0) return outcome;
  // It runs in the job's memory until the kernel clears the word at its
  // end, or until it clears the word itself, done with the view; a command
  // that exists runs there, and reads the view, until its exec or end.
  wait_cleared(supervisor_pending);
  if (view.command_id != 0) wait_cleared(command_pending);
  if (!cloned.made) {
    // It gave up at once; nobody else may reap it.
    siginfo_t info{};
    while (cloned.error.call == CloneError::Call::kPidfdOfChild &&
           ::waitid(P_PID, static_cast<id_t>(cloned.pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
    return outcome;
  }
  outcome.made = true;
  outcome.spawned = {static_cast<pid_t>(cloned.pid), std::move(cloned.process)};
  return outcome;
}

}  // namespace qel::platform::posix
