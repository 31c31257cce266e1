// The job supervisor as a program of its own, which a supervisor in the
// host's memory becomes once its job has lasted a while (see job_loop.hpp
// and protocol.hpp for what it is given): from then on the watch holds
// nothing of the host's.
//
// Built without the C library, as a small static program: it starts in a
// fraction of the time a dynamically linked one would, and is embedded in
// the layer to be exec'd from memory.
#include <signal.h>
#include <sys/prctl.h>

#include "job_loop.hpp"

// The compiler may call these for copies and clears of plain records.
extern "C" void* memset(void* target, int value, unsigned long count) {
  auto* bytes = static_cast<unsigned char*>(target);
  for (unsigned long i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(value);
  return target;
}
extern "C" void* memcpy(void* target, const void* source, unsigned long count) {
  auto* to = static_cast<unsigned char*>(target);
  const auto* from = static_cast<const unsigned char*>(source);
  for (unsigned long i = 0; i < count; ++i) to[i] = from[i];
  return target;
}

extern "C" [[noreturn]] void qel_job_main(long* stack) {
  const long argc = stack[0];
  char** argv = reinterpret_cast<char**>(stack + 1);
  if (argc < 4) exit_now(127);
  long numbers[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const char* digits = argv[1 + i];
    numbers[i] = parse_number(digits, digits + 24);
  }
  const long child = numbers[0];
  const long code = numbers[1];
  if (child == 0) {
    send_record(job::kJobFd, job::kProgramRuns, 0);
    exit_now(0);
  }
  if (child < 0 || code < kRunning || code > 255 + 128) exit_now(127);
  const long self = sys(SYS_getpid);

  sys(SYS_fcntl, job::kJobFd, F_SETFD, FD_CLOEXEC);
  // Looked at before anything new is opened, which could take its place.
  const bool host_fd = sys(SYS_fcntl, job::kHostFd, F_SETFD, FD_CLOEXEC) == 0;
  const HostWatch host{host_fd ? job::kHostFd : -1, numbers[2]};
  sys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("qel-job"), 0, 0, 0);
  // Child ends arrive on a signalfd, read in the same poll as the socket,
  // or through a handler (see ChildEnds); SIGCHLD was blocked before the
  // exec, and an end that came meanwhile is still pending.
  sys(SYS_rt_sigprocmask, SIG_BLOCK, reinterpret_cast<long>(&kChildSignal), 0, kSigsetBytes);
  ChildEnds ends{-1};
  if (watch_child_ends(ends) < 0) exit_now(127);
  watch_job(self, child, static_cast<int>(code), job::kJobFd, ends, host, nullptr);
}

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call qel_job_main\n"
    "  hlt\n");
#elif defined(__aarch64__)
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x0, sp\n"
    "  bl qel_job_main\n");
#endif
