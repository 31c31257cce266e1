// The new child's code between its creation and exec. It runs on the
// layer's child stack inside the parent's memory while the thread that
// created it waits, so it only makes raw system calls and touches nothing
// but its ChildView. This file is built without sanitizers (see
// CMakeLists.txt).
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "launch_plan.hpp"

namespace qel::platform::posix {
namespace {

// The kernel's own sigaction record, which differs from the C library's.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
static_assert(sizeof(unsigned long) == 8, "one 64-bit word holds the kernel's signal set");
constexpr long kKernelSigsetBytes = 8;
constexpr int kKernelSignals = 64;

#define QEL_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "undefined")))

[[noreturn]] QEL_NO_SANITIZE void fail_step(ChildView* view, ChildStep step) {
  view->failure.error = errno;
  view->failure.step = step;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

QEL_NO_SANITIZE bool call_ok(long result) {
  return result >= 0;
}

QEL_NO_SANITIZE void reset_signals() {
  // Every handler back to the default before anything is unblocked: a
  // handler of the parent must never run in this shared memory, and an
  // ignored signal would stay ignored in the new program.
  KernelSigaction default_action{};
  default_action.handler = SIG_DFL;
  for (int signal_number = 1; signal_number <= kKernelSignals; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr, kKernelSigsetBytes);
  }
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetBytes);
}

QEL_NO_SANITIZE bool set_up_streams(const ChildView* view) {
  // First out of the way of 0..2, so that one stream's source can never be
  // overwritten by another's target.
  long moved[3] = {kNoFd, kNoFd, kNoFd};
  for (int i = 0; i < 3; ++i) {
    if (view->standard_streams[i] == kNoFd) continue;
    moved[i] = ::syscall(SYS_fcntl, view->standard_streams[i], F_DUPFD_CLOEXEC, 3);
    if (!call_ok(moved[i])) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] == kNoFd) continue;
    while (!call_ok(::syscall(SYS_dup3, moved[i], i, 0))) {
      if (errno != EINTR) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" QEL_NO_SANITIZE int qel_platform_child_entry(void* raw_view) noexcept {
  auto* view = static_cast<ChildView*>(raw_view);
  if (!call_ok(::syscall(SYS_setpgid, 0, 0))) fail_step(view, ChildStep::kProcessGroup);
  reset_signals();
  // The job socket and the program above 0..3 first, where no stream and
  // not the socket's own place can overwrite them.
  const long job_fd = ::syscall(SYS_fcntl, view->job, F_DUPFD_CLOEXEC, job::kJobFd + 1);
  const long image_fd = ::syscall(SYS_fcntl, view->supervisor, F_DUPFD_CLOEXEC, job::kJobFd + 1);
  if (!call_ok(job_fd) || !call_ok(image_fd)) fail_step(view, ChildStep::kSupervisor);
  if (!set_up_streams(view)) fail_step(view, ChildStep::kStandardStreams);
    // Descriptors the host opened without close-on-exec stay the host's.
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  while (!call_ok(::syscall(SYS_dup3, job_fd, job::kJobFd, 0))) {
    if (errno != EINTR) fail_step(view, ChildStep::kSupervisor);
  }
  if (view->working_directory != nullptr &&
      !call_ok(::syscall(SYS_chdir, view->working_directory))) {
    fail_step(view, ChildStep::kDirectory);
  }
  ::syscall(SYS_execveat, image_fd, "", view->supervisor_argv, view->envp, AT_EMPTY_PATH);
  fail_step(view, ChildStep::kSupervisor);
}

}  // namespace qel::platform::posix
