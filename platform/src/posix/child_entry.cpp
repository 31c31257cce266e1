// The two new processes of a start, before the command's exec.
//
// The supervisor is made by the layer (spawner.cpp) in the host's memory,
// on a stack of its own in the job's memory, while the thread that made it
// waits. It never execs: it closes its copies of the host's descriptors,
// makes the command's pipes and sends the host's ends over the job socket
// (so that the host never holds the command's ends, which a fork in
// another of its threads would copy and keep open), sets the command's
// streams and directory up in its own table, makes itself a child
// subreaper and
// creates the command as its own child, which runs on a second stack until
// its exec. The command is then the supervisor's child from its first
// instruction, so that nothing it leaves behind escapes the subreaper. The
// supervisor keeps only the job socket and a pidfd of the host and watches
// the job until it is over (supervisor/job_loop.hpp), in the host's memory
// still: a job costs no program of its own to load, unless it lasts, when
// the supervisor becomes a small program of its own (where the host allows
// it, see hand_over_probe.hpp). The waiting thread goes on once the
// supervisor holds nothing of the host's but its memory and the command has
// exec'd. A third kind, the hand-over's probe, runs in a copy of the host's
// memory.
//
// Both make only raw system calls that leave errno alone (they run beside
// the host's threads) and touch nothing but their stacks and, the
// supervisor until it wakes the host and the command until its exec, their
// ChildView. This file is built without sanitizers and without
// stack protection, which reads thread-local storage (see CMakeLists.txt):
// the thread that made the supervisor may end long before it does.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstddef>

#include "launch_plan.hpp"
#include "supervisor/descriptors.hpp"
#include "supervisor/job_loop.hpp"
#include "supervisor/system_call.hpp"

// The C library's clone under its second name, as in spawner.cpp.
extern "C" int __clone(int (*entry)(void*), void* stack, int flags, void* argument, ...);

namespace qel::platform::posix {

// The supervisor program, for a job that lasts (supervisor_main.cpp).
extern const unsigned char kSupervisorImage[];
extern const std::size_t kSupervisorImageSize;

namespace {

constexpr int kKernelSignals = 64;

QEL_NO_SANITIZE long address(const void* pointer) {
  return reinterpret_cast<long>(pointer);
}

[[noreturn]] QEL_NO_SANITIZE void fail_step(ChildFailure& failure, ChildStep step, long result,
                                            long fallback_result = 0) {
  failure.error = static_cast<int>(-result);
  failure.fallback_error = static_cast<int>(-fallback_result);
  failure.step = step;
  exit_now(127);
}

QEL_NO_SANITIZE void reset_signal_handlers() {
  // Every handler back to the default: a handler of the host must never run
  // in these processes, not even for a fault, and an ignored signal would
  // stay ignored in the command. Every signal stays blocked here (the layer
  // blocked them all before the clone).
  KernelSigaction default_action{};
  default_action.handler = SIG_DFL;
  for (int signal_number = 1; signal_number <= kKernelSignals; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    sys(SYS_rt_sigaction, signal_number, address(&default_action), 0, kSigsetBytes);
  }
}

// The command's ends of its streams, and the host's ends, which go to the
// host.
struct MadeStreams {
  long command[3] = {-1, -1, -1};  // -1: the host's own stream stays
  long host[3] = {-1, -1, -1};
};

// Makes what the view asks for; the failed call's result, or 0. Every
// descriptor is close-on-exec; whatever was made stays open on failure,
// for the exit to close.
QEL_NO_SANITIZE long make_streams(const ChildView* view, MadeStreams& made) {
  long null_device = -1;
  for (int i = 0; i < 3; ++i) {
    int ends[2] = {-1, -1};
    long result = 0;
    switch (view->streams[i]) {
      case StreamKind::kInherit:
        continue;
      case StreamKind::kNull:
        if (null_device < 0) {
          null_device = sys(SYS_openat, AT_FDCWD, address("/dev/null"), O_RDWR | O_CLOEXEC);
          if (null_device < 0) return null_device;
        }
        made.command[i] = null_device;
        continue;
      case StreamKind::kPipe:
        result = sys(SYS_pipe2, address(ends), O_CLOEXEC);
        if (result < 0) return result;
        // Standard input reads the pipe; the outputs write it.
        made.command[i] = i == 0 ? ends[0] : ends[1];
        made.host[i] = i == 0 ? ends[1] : ends[0];
        continue;
      case StreamKind::kSocket:
      case StreamKind::kStreamSocket:
        result = sys(
            SYS_socketpair, AF_UNIX,
            (view->streams[i] == StreamKind::kSocket ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC,
            0, address(ends));
        if (result < 0) return result;
        made.command[i] = ends[1];
        made.host[i] = ends[0];
        continue;
    }
  }
  return 0;
}

// Sends the host's ends as one kStreams record and closes them here; the
// failed call's result, or 0.
QEL_NO_SANITIZE long pass_streams(long job_fd, MadeStreams& made) {
  job::Record record{job::kStreams, 0};
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
  auto* header = reinterpret_cast<cmsghdr*>(control);
  int* passed = reinterpret_cast<int*>(CMSG_DATA(header));
  int count = 0;
  for (int i = 0; i < 3; ++i) {
    if (made.host[i] < 0) continue;
    record.value |= 1 << i;
    passed[count++] = static_cast<int>(made.host[i]);
  }
  iovec data{&record, sizeof record};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (count > 0) {
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
  }
  long sent;
  while ((sent = sys(SYS_sendmsg, job_fd, address(&message), MSG_NOSIGNAL)) == -EINTR) {
  }
  for (long& end : made.host) {
    if (end >= 0) sys(SYS_close, end);
    end = -1;
  }
  return sent < 0 ? sent : 0;
}

// Puts the command's ends at 0..2; the failed call's result, or 0.
QEL_NO_SANITIZE long set_up_streams(const MadeStreams& made) {
  // First out of the way of 0..2, so that one stream's source can never be
  // overwritten by another's target. An end already above them stays where
  // it is: a copy would cost a descriptor the limit must leave room for.
  // (One at 0..2 that no stream replaces is close-on-exec.)
  long moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (made.command[i] < 0) continue;
    moved[i] =
        made.command[i] > 2 ? made.command[i] : sys(SYS_fcntl, made.command[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) return moved[i];
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] < 0) continue;
    if (const long result = move_descriptor(moved[i], i); result < 0) return result;
  }
  return 0;
}

// Tells the host that this process holds nothing of the host's any more.
QEL_NO_SANITIZE void wake_waiter(int* pending) {
  __atomic_store_n(pending, 0, __ATOMIC_RELEASE);
  // Not a private futex, as the kernel's own wake-up at an early end.
  sys(SYS_futex, address(pending), FUTEX_WAKE, 1, 0, 0, 0);
}

// `fd` moved above 0..2 (a host may have closed some of them, where a
// command's streams go); -1 when there is none.
QEL_NO_SANITIZE long above_standard_streams(long fd) {
  if (fd < 0) return -1;
  if (fd > 2) return fd;
  const long moved = sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
  sys(SYS_close, fd);
  return moved < 0 ? -1 : moved;
}

// Kills and reaps the command when the supervisor cannot go on after all.
QEL_NO_SANITIZE void drop_command(long command) {
  sys(SYS_kill, -command, SIGKILL);
  sys(SYS_kill, command, SIGKILL);
  int status = 0;
  while (sys(SYS_wait4, command, address(&status), 0, 0) == -EINTR) {
  }
}

// The command's side: leads a group of its own, dies with the supervisor,
// takes every signal again and execs the command.
extern "C" QEL_NO_SANITIZE int qel_platform_command_entry(void* raw_view) noexcept {
  auto* view = static_cast<ChildView*>(raw_view);
  long result = sys(SYS_setpgid, 0, 0);
  if (result < 0) fail_step(view->command_failure, ChildStep::kProcessGroup, result);
  result = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (result < 0) fail_step(view->command_failure, ChildStep::kDeathSignal, result);
  // The supervisor ended before the death signal was armed.
  if (sys(SYS_getppid) != view->supervisor_id) exit_now(127);
  const unsigned long none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, address(&none), 0, kSigsetBytes);
  result = sys(SYS_execve, address(view->executable), address(view->argv), address(view->envp));
  fail_step(view->command_failure, ChildStep::kExec, result);
}

}  // namespace

extern "C" QEL_NO_SANITIZE int qel_platform_supervisor_entry(void* raw_view) noexcept {
  auto* view = static_cast<ChildView*>(raw_view);
  // Not one step before the host can watch this process.
  for (int go; (go = __atomic_load_n(view->go, __ATOMIC_ACQUIRE)) != kGo;) {
    if (go == kGiveUp) exit_now(127);
    sys(SYS_futex, address(view->go), FUTEX_WAIT, go, 0, 0, 0);
  }
  long result = sys(SYS_setpgid, 0, 0);
  if (result < 0) fail_step(view->failure, ChildStep::kProcessGroup, result);
  reset_signal_handlers();
  // The job socket above 0..2 first, where no stream can overwrite it.
  const long job_fd = sys(SYS_fcntl, view->job, F_DUPFD_CLOEXEC, 3);
  if (job_fd < 0) fail_step(view->failure, ChildStep::kJobSocket, job_fd);
  // Nothing of the host's table goes on but the job socket, the host's
  // 0..2, which the command may inherit, and a program named by one of the
  // host's descriptors (close-on-exec, but open when the exec opens it):
  // what the supervisor opens from here on needs no room in a table as
  // full as the host's.
  const long program_fd = view->program_fd;
  long keep[2] = {job_fd, program_fd};
  int kept_count = program_fd >= 3 && program_fd != job_fd ? 2 : 1;
  if (kept_count == 2 && program_fd < job_fd) {
    keep[0] = program_fd;
    keep[1] = job_fd;
  }
  CloseFailure closing;
  if (!close_all_but(3, keep, kept_count, closing)) {
    fail_step(view->failure, ChildStep::kHostDescriptors, closing.close_range, closing.listing);
  }
  // SIGCHLD stays blocked, as all are.
  ChildEnds ends{-1};
  result = watch_child_ends(ends);
  if (result < 0) fail_step(view->failure, ChildStep::kChildEnds, result);
  // The host's end shows on a pidfd of it. This process is still the
  // host's child here (the creating thread waits for it), so the pidfd is
  // the host's unless the host ended before its opening, which the parent
  // check then sees. A system or sandbox that gives no pidfd leaves the
  // parent check alone (see HostWatch).
  const long host_fd = above_standard_streams(sys(SYS_pidfd_open, view->host_id, 0));
  if (sys(SYS_getppid) != view->host_id) exit_now(127);
  MadeStreams streams;
  result = make_streams(view, streams);
  if (result < 0) fail_step(view->failure, ChildStep::kStreams, result);
  result = pass_streams(job_fd, streams);
  if (result < 0) fail_step(view->failure, ChildStep::kPassStreams, result);
  result = set_up_streams(streams);
  if (result < 0) fail_step(view->failure, ChildStep::kStandardStreams, result);
  if (view->working_directory != nullptr) {
    result = sys(SYS_chdir, address(view->working_directory));
    if (result < 0) fail_step(view->failure, ChildStep::kDirectory, result);
  }
  // Whatever the command leaves behind becomes this process's child. No
  // other way keeps a descendant that left the group (setsid) and lost its
  // parent in the job: without it no command starts.
  result = sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (result < 0) fail_step(view->failure, ChildStep::kSubreaper, result);
  // The end of the job finds what is left in /proc: where /proc shows
  // nothing of this process, whatever left the command's group could be
  // neither found nor ended, and ending the job would wait on it.
  result = listed_id();
  if (result < 0) fail_step(view->failure, ChildStep::kProcessList, result);
  // A name of its own in process lists; its command line is the host's.
  sys(SYS_prctl, PR_SET_NAME, address("qel-job"), 0, 0, 0);

  // The command gets a copy of the descriptors as they are now: its streams
  // at 0..2 and everything else closed at its exec. The kernel sets
  // `command_id` before the command runs, so that the host knows of it even
  // if this process is killed right after, and clears `command_pending`,
  // waking the host, once the command has exec'd or ended.
  const long self = sys(SYS_getpid);
  view->supervisor_id = static_cast<pid_t>(self);
  const long command = ::__clone(qel_platform_command_entry, view->command_stack,
                                 CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD,
                                 view, &view->command_id, nullptr, view->command_pending);
  // errno is the waiting thread's, which lives until it is woken.
  if (command < 0) fail_step(view->failure, ChildStep::kCommandProcess, -errno);

  // Only the job socket at 0, the signalfd (if any) at 1 and the host's
  // pidfd (if any) at 2 stay here: a copy of a stream would keep the
  // command's pipes open.
  long kept = move_descriptor(job_fd, 0);
  if (kept == 0) kept = ends.fd >= 0 ? move_descriptor(ends.fd, 1) : sys(SYS_close, 1);
  if (kept == -EBADF) kept = 0;  // nothing was there
  if (kept == 0) kept = host_fd >= 0 ? move_descriptor(host_fd, 2) : sys(SYS_close, 2);
  if (kept == -EBADF) kept = 0;
  if (kept == 0 && !close_all_but(3, nullptr, 0, closing)) kept = closing.close_range;
  if (kept < 0) {
    drop_command(command);
    fail_step(view->failure, ChildStep::kKeepDescriptors, kept, closing.listing);
  }
  const ChildEnds kept_ends{ends.fd >= 0 ? 1 : -1};
  const HostWatch host{host_fd >= 0 ? 2 : -1, view->host_id};
  const bool hand_over = view->hand_over;
  wake_waiter(view->supervisor_pending);  // the view is no longer this process's
  const ProgramImage image{kSupervisorImage, kSupervisorImageSize};
  watch_job(self, command, kRunning, 0, kept_ends, host, hand_over ? &image : nullptr);
}

extern "C" QEL_NO_SANITIZE int qel_platform_probe_entry(void* socket) noexcept {
  reset_signal_handlers();
  // A sandbox's kill may dump core: not a file of the host's memory.
  sys(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Away from the program's places, and nothing of the host's goes on.
  const long job_fd =
      sys(SYS_fcntl, reinterpret_cast<long>(socket), F_DUPFD_CLOEXEC, job::kHostFd + 1);
  if (job_fd < 0) exit_now(1);
  CloseFailure closing;
  if (!close_all_but(0, &job_fd, 1, closing)) exit_now(1);
  const ProgramImage image{kSupervisorImage, kSupervisorImageSize};
  become_program(0, kRunning, static_cast<int>(job_fd), HostWatch{-1, 0}, image);
  exit_now(1);
}

}  // namespace qel::platform::posix
