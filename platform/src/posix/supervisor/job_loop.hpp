#pragma once
// The job supervisor's watch, for the rest of the job's life once the
// command runs (see child_entry.cpp for how the supervisor is made).
//
// The supervisor is a child subreaper, so whatever the command leaves
// behind, a process that called setsid or forked twice included, becomes
// its own child once its parent ends. When the job socket reads end-of-file
// or the host has ended it kills the command's group, then every child it
// has, again and again until it has none, and exits; no descendant of the
// job can outlive that.
//
// It runs in the host's memory, on a stack of its own, beside the host's
// threads and possibly after the thread that made it has ended, and later,
// for a job that lasts, in a small program of its own without the C
// library (supervisor_main.cpp): only raw system calls, no allocation, no
// library code, nothing thread-local, and nothing of the host's but its own
// stack. Only child_entry.cpp and that program include this header; both
// are built without sanitizers or stack protection.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "protocol.hpp"
#include "system_call.hpp"

namespace {

namespace job = qel::platform::posix::job;

// ---- what the supervisor's two forms share ------------------------------

// The kernel's signal set is one 64-bit word.
constexpr long kSigsetBytes = 8;

[[noreturn]] QEL_NO_SANITIZE void exit_now(int code) {
  for (;;) sys(SYS_exit_group, code);
}

// Puts `from` at `to`; the failed call's result, or 0.
QEL_NO_SANITIZE long move_descriptor(long from, int to) {
  long result;
  while ((result = sys(SYS_dup3, from, to, 0)) < 0) {
    if (result != -EINTR) return result;
  }
  return 0;
}

// The kernel's own sigaction record, which differs from the C library's.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
static_assert(sizeof(unsigned long) == kSigsetBytes, "one word holds the kernel's signal set");
constexpr unsigned long kKernelRestorer = 0x04000000;  // SA_RESTORER

constexpr unsigned long kChildSignal = 1UL << (SIGCHLD - 1);
// Every signal blocked but SIGCHLD.
constexpr unsigned long kAllButChildSignal = ~kChildSignal;

QEL_NO_SANITIZE void on_child_end(int) {}

// Where a handler returns to: the kernel's sigreturn, which the C library
// would otherwise provide.
#if defined(__x86_64__)
__attribute__((naked)) void return_from_handler() {
  __asm__ volatile(
      "mov $15, %eax\n"  // SYS_rt_sigreturn
      "syscall\n");
}
#elif defined(__aarch64__)
__attribute__((naked)) void return_from_handler() {
  __asm__ volatile(
      "mov x8, #139\n"  // SYS_rt_sigreturn
      "svc #0\n");
}
#endif

// How the watch learns that a child of it ended. SIGCHLD stays blocked
// throughout. `fd` is a signalfd for it; where the system or a sandbox
// gives none (-1), a handler that does nothing catches it instead, and only
// the watch's waits unblock it (ppoll's mask), which it then ends early.
// The watch looks at every child after each wake-up either way.
struct ChildEnds {
  int fd;
  const unsigned long* wait_mask() const { return fd < 0 ? &kAllButChildSignal : nullptr; }
};

// Sets `ends` up, a signalfd above 0..2 (a host may have closed some of
// them, where a command's streams go) or the handler; the failed call's
// result when neither can be had, or 0.
QEL_NO_SANITIZE long watch_child_ends(ChildEnds& ends) {
  const long made = sys(SYS_signalfd4, -1, reinterpret_cast<long>(&kChildSignal), kSigsetBytes,
                        SFD_CLOEXEC | SFD_NONBLOCK);
  if (made > 2) {
    ends.fd = static_cast<int>(made);
    return 0;
  }
  if (made >= 0) {
    const long moved = sys(SYS_fcntl, made, F_DUPFD_CLOEXEC, 3);
    sys(SYS_close, made);
    if (moved < 0) return moved;
    ends.fd = static_cast<int>(moved);
    return 0;
  }
  KernelSigaction action{};
  action.handler = on_child_end;
  action.flags = kKernelRestorer;
  action.restorer = return_from_handler;
  action.mask = ~0UL;
  if (sys(SYS_rt_sigaction, SIGCHLD, reinterpret_cast<long>(&action), 0, kSigsetBytes) < 0) {
    return made;
  }
  ends.fd = -1;
  return 0;
}

QEL_NO_SANITIZE void send_record(int job_fd, int kind, int value) {
  const job::Record record{kind, value};
  sys(SYS_sendto, job_fd, reinterpret_cast<long>(&record), sizeof record, MSG_NOSIGNAL, 0, 0);
}

QEL_NO_SANITIZE int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// ---- finding and ending what is left ------------------------------------

QEL_NO_SANITIZE long parse_number(const char*& at, const char* end) {
  while (at < end && *at == ' ') ++at;
  long value = 0;
  bool negative = at < end && *at == '-';
  if (negative) ++at;
  while (at < end && *at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
  return negative ? -value : value;
}

// Puts the digits of `number` (0 or more) after "/proc/" in `path`, then
// `tail`; room for 32 bytes with the tail.
QEL_NO_SANITIZE void proc_path(char* path, long number, const char* tail) {
  const char prefix[] = "/proc/";
  int length = 0;
  for (int i = 0; prefix[i] != '\0'; ++i) path[length++] = prefix[i];
  char digits[24];
  int count = 0;
  for (long rest = number; rest > 0 && count < 20; rest /= 10) digits[count++] = '0' + rest % 10;
  while (count > 0) path[length++] = digits[--count];
  for (int i = 0; tail[i] != '\0' && length < 31; ++i) path[length++] = tail[i];
  path[length] = '\0';
}

// Reads the parent and group of `pid` from /proc; false when it is gone.
QEL_NO_SANITIZE bool parent_and_group(long pid, long& parent, long& group) {
  char path[32];
  proc_path(path, pid, "/stat");
  const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const long got = sys(SYS_read, fd, reinterpret_cast<long>(text), sizeof text);
  sys(SYS_close, fd);
  if (got <= 0) return false;
  // The command name is in parentheses and may hold anything: the fields
  // start after the last ')'. Then: state, parent, group.
  const char* end = text + got;
  const char* at = end;
  while (at > text && at[-1] != ')') --at;
  if (at == text) return false;
  while (at < end && *at == ' ') ++at;
  if (at < end) ++at;  // the state letter
  parent = parse_number(at, end);
  group = parse_number(at, end);
  return true;
}

// This process's id as /proc numbers it, which differs from its own where
// /proc belongs to an outer PID namespace (one entered without a /proc of
// its own); the failed call's result when /proc does not show it at all (no
// process file system there, or one of an unrelated namespace).
QEL_NO_SANITIZE long listed_id() {
  char link[24];
  const long got = sys(SYS_readlinkat, AT_FDCWD, reinterpret_cast<long>("/proc/self"),
                       reinterpret_cast<long>(link), sizeof link - 1);
  if (got < 0) return got;
  const char* at = link;
  const long id = parse_number(at, link + got);
  return id > 0 && at == link + got ? id : -ENOENT;
}

// Kills the process that /proc lists as `pid` through a pidfd of its
// directory, for a /proc whose numbers are not this namespace's.
QEL_NO_SANITIZE void kill_listed(long pid) {
  char path[32];
  proc_path(path, pid, "");
  const long process =
      sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (process < 0) return;
  sys(SYS_pidfd_send_signal, process, SIGKILL, 0, 0);
  sys(SYS_close, process);
}

// Kills every live child of this process, and the group of each child that
// leads one. The kernel keeps no list of a process's children that all
// kernels show, so every process in /proc is looked at. A child is never
// reaped before this, so its id and its group's cannot name anyone else.
// Where /proc numbers processes as an outer namespace does, a child is
// killed through its entry there, and a group it leads is reached a round
// later, as each member's parent ends and it becomes this process's child.
// False when /proc cannot be read.
QEL_NO_SANITIZE bool kill_children(long self) {
  const long listed_self = listed_id();
  if (listed_self < 0) return false;
  const bool own_numbers = listed_self == self;
  const long directory = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc"),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  alignas(8) char entries[4096];
  for (;;) {
    const long got =
        sys(SYS_getdents64, directory, reinterpret_cast<long>(entries), sizeof entries);
    if (got <= 0) break;
    for (long offset = 0; offset < got;) {
      const char* entry = entries + offset;
      const unsigned short size = *reinterpret_cast<const unsigned short*>(entry + 16);
      const char* name = entry + 19;
      offset += size;
      long pid = 0;
      bool digits = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          digits = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      long parent = 0, group = 0;
      if (!digits || pid == listed_self || !parent_and_group(pid, parent, group)) continue;
      if (parent != listed_self) continue;
      if (!own_numbers) {
        kill_listed(pid);
        continue;
      }
      sys(SYS_kill, pid, SIGKILL);
      if (group == pid) sys(SYS_kill, -pid, SIGKILL);
    }
  }
  sys(SYS_close, directory);
  return true;
}

constexpr int kRunning = -1;

// Reaps every child that has ended; false once there is no child at all.
// Keeps the job's child's exit code when it is among them.
QEL_NO_SANITIZE bool reap_ended(long child, int& child_code) {
  for (;;) {
    int status = 0;
    const long pid = sys(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG, 0);
    if (pid == -ECHILD) return false;
    if (pid <= 0) return true;
    if (pid == child && child_code == kRunning) child_code = exit_code_of(status);
  }
}

// Reaps what has ended and reports the job's child's exit code, once, as a
// record. With the child gone and no child left, the job has no process
// any more (every descendant would be a child here by now), and the watch
// is over.
QEL_NO_SANITIZE void reap_and_report(int job_fd, long child, int& child_code) {
  const bool was_running = child_code == kRunning;
  const bool children_left = reap_ended(child, child_code);
  if (child_code == kRunning) return;
  if (was_running) send_record(job_fd, job::kExited, child_code);
  if (!children_left) exit_now(child_code);
}

QEL_NO_SANITIZE void drain(ChildEnds ends) {
  if (ends.fd < 0) return;
  char buffer[128 * 4];
  while (sys(SYS_read, ends.fd, reinterpret_cast<long>(buffer), sizeof buffer) > 0) {
  }
}

[[noreturn]] QEL_NO_SANITIZE void end_job(long self, long child, int child_code, ChildEnds ends) {
  if (child_code == kRunning) {
    // Its group first, while the unreaped child keeps the group's id taken.
    sys(SYS_kill, -child, SIGKILL);
    sys(SYS_kill, child, SIGKILL);
  }
  for (;;) {
    drain(ends);
    if (!reap_ended(child, child_code)) exit_now(0);
    if (!kill_children(self)) exit_now(0);  // nothing more can be found
    // An end of one of them, or a look again after a while: a child may
    // have been between fork and its entry in /proc.
    pollfd ended{ends.fd, POLLIN, 0};
    const long timespec_ns[2] = {0, 50 * 1000 * 1000};
    sys(SYS_ppoll, reinterpret_cast<long>(&ended), ends.fd < 0 ? 0 : 1,
        reinterpret_cast<long>(timespec_ns), reinterpret_cast<long>(ends.wait_mask()),
        kSigsetBytes);
  }
}

// How the supervisor learns of the host's end: `fd`, a pidfd of the host,
// turns readable; without one (a system or sandbox that gave none), the
// host, process `id`, is no longer its parent, which it looks at every
// kParentCheckNs. Never from the job socket alone: a fork of the host that
// never execs keeps a copy of the host's end.
struct HostWatch {
  int fd;
  long id;
};

constexpr long kParentCheckNs = 100L * 1000 * 1000;

// The program a supervisor in the host's memory turns into once its job
// has lasted kOwnMemoryAfterNs (supervisor_main.cpp), as bytes.
struct ProgramImage {
  const unsigned char* bytes;
  unsigned long size;
};

// A job that ends within this time is watched from the host's memory alone,
// which costs its start nothing more; one that lasts longer is watched from
// memory of its own, so that whatever kills the host and every process
// that shares its memory (the kernel's out-of-memory killer does) does not
// end the watch with it.
constexpr long kOwnMemoryAfterNs = 50L * 1000 * 1000;

QEL_NO_SANITIZE long monotonic_ns() {
  long now[2] = {0, 0};
  sys(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(now));
  return now[0] * 1000 * 1000 * 1000 + now[1];
}

// Digits of a value of 0 or more, or "-1", with a closing NUL.
QEL_NO_SANITIZE void write_number(char* text, long value) {
  if (value < 0) {
    text[0] = '-';
    text[1] = '1';
    text[2] = '\0';
    return;
  }
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < 20);
  while (count > 0) *text++ = digits[--count];
  *text = '\0';
}

// Execs the program with the watch's state: its job socket at job::kJobFd,
// the host's pidfd (if any) at job::kHostFd, its arguments the command's id
// and exit code (-1 while it runs) and the host's id. Neither descriptor
// may already be at 3 or 4. Returns only when that cannot be done, with the
// descriptors as they were; the watch then goes on here.
QEL_NO_SANITIZE void become_program(long child, int child_code, int job_fd, HostWatch host,
                                    const ProgramImage& image) {
  constexpr unsigned kExecutable = 0x0010U;  // MFD_EXEC
  // Kernels that know executable memory files warn once about a file made
  // without saying whether it may be exec'd; older ones refuse the flag.
  const long name = reinterpret_cast<long>("qel-job");
  long made = sys(SYS_memfd_create, name, MFD_CLOEXEC | kExecutable);
  if (made == -EINVAL) made = sys(SYS_memfd_create, name, MFD_CLOEXEC);
  if (made < 0) return;
  // Above the places of the program's descriptors.
  const long file = sys(SYS_fcntl, made, F_DUPFD_CLOEXEC, job::kHostFd + 1);
  sys(SYS_close, made);
  if (file < 0) return;
  for (unsigned long written = 0; written < image.size;) {
    const long put = sys(SYS_write, file, reinterpret_cast<long>(image.bytes + written),
                         static_cast<long>(image.size - written));
    if (put == -EINTR) continue;
    if (put <= 0) {
      sys(SYS_close, file);
      return;
    }
    written += static_cast<unsigned long>(put);
  }
  if (move_descriptor(job_fd, job::kJobFd) < 0) {
    sys(SYS_close, file);
    return;
  }
  if (host.fd >= 0 && move_descriptor(host.fd, job::kHostFd) < 0) {
    sys(SYS_close, job::kJobFd);
    sys(SYS_close, file);
    return;
  }
  // Nothing else of this process goes on into the program: 0..2 are the
  // watch's own (see child_entry.cpp), everything else is close-on-exec.
  for (int fd = 0; fd < job::kJobFd; ++fd) sys(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  char child_text[24];
  char code_text[24];
  char host_text[24];
  write_number(child_text, child);
  write_number(code_text, child_code);
  write_number(host_text, host.id);
  char program_name[] = "qel-job";
  char* const arguments[] = {program_name, child_text, code_text, host_text, nullptr};
  char* const no_environment[] = {nullptr};
  sys(SYS_execveat, file, reinterpret_cast<long>(""), reinterpret_cast<long>(arguments),
      reinterpret_cast<long>(no_environment), AT_EMPTY_PATH);
  if (host.fd >= 0) sys(SYS_close, job::kHostFd);
  sys(SYS_close, job::kJobFd);
  sys(SYS_close, file);
}

// Watches the job until it is over: `child` is the command, `child_code`
// its exit code if it was already reaped (kRunning while it runs), `job_fd`
// the supervisor's end of the job socket, `ends` how child ends show, and
// `host` how the host's end is seen. With `image`, the watch moves into
// that program once the job has lasted kOwnMemoryAfterNs.
[[noreturn]] QEL_NO_SANITIZE void watch_job(long self, long child, int child_code, int job_fd,
                                            ChildEnds ends, HostWatch host,
                                            const ProgramImage* image) {
  const long hand_over_at = image != nullptr ? monotonic_ns() + kOwnMemoryAfterNs : 0;
  // The child may have ended, and its signal gone unseen, before the watch.
  reap_and_report(job_fd, child, child_code);
  for (;;) {
    if (host.fd < 0 && sys(SYS_getppid) != host.id) end_job(self, child, child_code, ends);
    long left = -1;  // no limit
    if (image != nullptr) {
      left = hand_over_at - monotonic_ns();
      if (left <= 0) {
        // Returns only when the program cannot take over.
        become_program(child, child_code, job_fd, host, *image);
        image = nullptr;
        continue;
      }
    }
    if (host.fd < 0 && (left < 0 || left > kParentCheckNs)) left = kParentCheckNs;
    long wait[2] = {left / (1000 * 1000 * 1000), left % (1000 * 1000 * 1000)};
    pollfd watched[3];
    long count = 0;
    watched[count++] = {job_fd, POLLIN, 0};
    const long host_slot = host.fd >= 0 ? count : -1;
    if (host.fd >= 0) watched[count++] = {host.fd, POLLIN, 0};
    const long ends_slot = ends.fd >= 0 ? count : -1;
    if (ends.fd >= 0) watched[count++] = {ends.fd, POLLIN, 0};
    const long ready = sys(SYS_ppoll, reinterpret_cast<long>(watched), count,
                           left < 0 ? 0 : reinterpret_cast<long>(wait),
                           reinterpret_cast<long>(ends.wait_mask()), kSigsetBytes);
    // Without a signalfd the handler's interruption is the news; a look
    // at the children costs one call when none ended.
    if (ends_slot < 0 || (ready > 0 && watched[ends_slot].revents != 0)) {
      drain(ends);
      reap_and_report(job_fd, child, child_code);
    }
    if (ready <= 0) continue;
    // The host sends nothing: any wake-up of the socket is its end or its
    // request, as is the pidfd's.
    if (watched[0].revents != 0 || (host_slot >= 0 && watched[host_slot].revents != 0)) {
      end_job(self, child, child_code, ends);
    }
  }
}

}  // namespace
