// The code of the two new processes between their creation and exec.
//
// The supervisor runs on the layer's child stack inside the parent's memory
// while the thread that created it waits. Before it execs the supervisor
// program it creates the command, as its own child, which runs on a second
// stack in the same memory until its own exec, while the supervisor execs
// and the creating thread waits for it. The command waits for the
// supervisor's exec before its own, so that no command runs without its
// supervisor, and it is the supervisor's child from its first instruction,
// so that nothing it leaves behind escapes the subreaper.
//
// Both make only raw system calls that leave errno alone (the two run at
// the same time, beside the host's threads, on one thread's errno), and
// touch nothing but their ChildView and their stacks. This file is built
// without sanitizers (see CMakeLists.txt).
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "launch_plan.hpp"
#include "supervisor/system_call.hpp"

// The C library's clone under its second name, as in spawner.cpp.
extern "C" int __clone(int (*entry)(void*), void* stack, int flags, void* argument, ...);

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

QEL_NO_SANITIZE long address(const void* pointer) {
  return reinterpret_cast<long>(pointer);
}

[[noreturn]] QEL_NO_SANITIZE void exit_now(int code) {
  for (;;) sys(SYS_exit_group, code);
}

[[noreturn]] QEL_NO_SANITIZE void fail_step(ChildFailure& failure, ChildStep step, long result) {
  failure.error = static_cast<int>(-result);
  failure.step = step;
  exit_now(127);
}

QEL_NO_SANITIZE void reset_signals() {
  // Every handler back to the default before anything is unblocked: a
  // handler of the parent must never run in this shared memory, and an
  // ignored signal would stay ignored in the new program.
  KernelSigaction default_action{};
  default_action.handler = SIG_DFL;
  for (int signal_number = 1; signal_number <= kKernelSignals; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    sys(SYS_rt_sigaction, signal_number, address(&default_action), 0, kKernelSigsetBytes);
  }
  const unsigned long none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, address(&none), 0, kKernelSigsetBytes);
}

// The failed call's result, or 0.
QEL_NO_SANITIZE long set_up_streams(const ChildView* view) {
  // First out of the way of 0..2, so that one stream's source can never be
  // overwritten by another's target.
  long moved[3] = {kNoFd, kNoFd, kNoFd};
  for (int i = 0; i < 3; ++i) {
    if (view->standard_streams[i] == kNoFd) continue;
    moved[i] = sys(SYS_fcntl, view->standard_streams[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) return moved[i];
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] == kNoFd) continue;
    long result;
    while ((result = sys(SYS_dup3, moved[i], i, 0)) < 0) {
      if (result != -EINTR) return result;
    }
  }
  return 0;
}

QEL_NO_SANITIZE void write_decimal(char* text, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < 20);
  while (count > 0) *text++ = digits[--count];
  *text = '\0';
}

// Until the kernel has cleared `word` at its process's exec or end.
QEL_NO_SANITIZE void wait_cleared(int* word) {
  for (;;) {
    const int value = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if (value == 0) return;
    // Not a private futex: the kernel's wake-up at exec is a shared one.
    sys(SYS_futex, address(word), FUTEX_WAIT, value, 0, 0, 0);
  }
}

// Kills and reaps the command when the supervisor cannot go on; it has not
// got past its wait for the supervisor's exec, so it ran nothing.
QEL_NO_SANITIZE void drop_command(long command) {
  sys(SYS_kill, command, SIGKILL);
  int status = 0;
  while (sys(SYS_wait4, command, address(&status), 0, 0) == -EINTR) {
  }
}

// The command's side: leads a group of its own, dies with the supervisor,
// waits for the supervisor's exec and execs the command.
extern "C" QEL_NO_SANITIZE int qel_platform_command_entry(void* raw_view) noexcept {
  auto* view = static_cast<ChildView*>(raw_view);
  long result = sys(SYS_setpgid, 0, 0);
  if (result < 0) fail_step(view->command_failure, ChildStep::kProcessGroup, result);
  result = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (result < 0) fail_step(view->command_failure, ChildStep::kDeathSignal, result);
  // The supervisor ended before the death signal was armed.
  if (sys(SYS_getppid) != view->supervisor_id) exit_now(127);
  wait_cleared(&view->supervisor_pending);
  result = sys(SYS_execve, address(view->executable), address(view->argv), address(view->envp));
  fail_step(view->command_failure, ChildStep::kExec, result);
}

}  // namespace

extern "C" QEL_NO_SANITIZE int qel_platform_child_entry(void* raw_view) noexcept {
  auto* view = static_cast<ChildView*>(raw_view);
  long result = sys(SYS_setpgid, 0, 0);
  if (result < 0) fail_step(view->failure, ChildStep::kProcessGroup, result);
  reset_signals();
  // The job socket and the program above 0..3 first, where no stream and
  // not the socket's own place can overwrite them.
  const long job_fd = sys(SYS_fcntl, view->job, F_DUPFD_CLOEXEC, job::kJobFd + 1);
  if (job_fd < 0) fail_step(view->failure, ChildStep::kSupervisor, job_fd);
  const long image_fd = sys(SYS_fcntl, view->supervisor, F_DUPFD_CLOEXEC, job::kJobFd + 1);
  if (image_fd < 0) fail_step(view->failure, ChildStep::kSupervisor, image_fd);
  result = set_up_streams(view);
  if (result < 0) fail_step(view->failure, ChildStep::kStandardStreams, result);
    // Descriptors the host opened without close-on-exec stay the host's.
#ifdef SYS_close_range
  sys(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  if (view->working_directory != nullptr) {
    result = sys(SYS_chdir, address(view->working_directory));
    if (result < 0) fail_step(view->failure, ChildStep::kDirectory, result);
  }
  // Whatever the command leaves behind becomes this process's child.
  result = sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (result < 0) fail_step(view->failure, ChildStep::kSupervisor, result);

  // The command gets a copy of the descriptors as they are now: its streams
  // at 0..2 and everything else closed at its exec.
  // The kernel sets `command_id` before the command runs, so that the host
  // waits for it even if this process is killed right after.
  view->supervisor_id = static_cast<pid_t>(sys(SYS_getpid));
  const long command = ::__clone(qel_platform_command_entry, view->command_stack,
                                 CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD,
                                 view, &view->command_id, nullptr, &view->command_pending);
  if (command < 0) fail_step(view->failure, ChildStep::kExec, -errno);
  // The new process is often queued on this CPU, behind this one: without
  // a turn now it would run only at the next tick, milliseconds away, and
  // both execs and the host's wake-up would wait for it.
  sys(SYS_sched_yield);
  write_decimal(view->command_id_text, command);

  // The streams are the command's alone: a copy here would keep its pipes
  // open.
  for (int fd = 0; fd < 3; ++fd) sys(SYS_close, fd);
  while ((result = sys(SYS_dup3, job_fd, job::kJobFd, 0)) < 0) {
    if (result != -EINTR) {
      drop_command(command);
      fail_step(view->failure, ChildStep::kSupervisor, result);
    }
  }
  // Clears `supervisor_pending` at the exec, which lets the command go on.
  sys(SYS_set_tid_address, address(&view->supervisor_pending));
  static char* const no_environment[] = {nullptr};
  result = sys(SYS_execveat, image_fd, address(""), address(view->supervisor_argv),
               address(no_environment), AT_EMPTY_PATH);
  // The failed exec left `supervisor_pending` set: the command still waits.
  drop_command(command);
  fail_step(view->failure, ChildStep::kSupervisor, result);
}

}  // namespace qel::platform::posix
