/*
 * Turns a system call's name and an action into a four-instruction seccomp filter and installs it
 * for good: it cannot be removed, and children inherit it through fork and exec.
 */
#include "sandbox.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

namespace qel::platform::testing {
namespace {

void emulate_nothing(int) {}

}  // namespace

bool refuse_system_call(std::string_view system_call, std::string_view action) {
  unsigned number = 0;
  if (system_call == "memfd_create") {
    number = SYS_memfd_create;
  } else if (system_call == "execveat") {
    number = SYS_execveat;
  } else if (system_call == "pidfd_open") {
    number = SYS_pidfd_open;
  } else {
    return false;
  }
  unsigned verdict = SECCOMP_RET_KILL_PROCESS;
  if (action == "trap") {
    verdict = SECCOMP_RET_TRAP;
    // Without a handler SIGSYS would end the process, so it must be in place before the filter.
    struct sigaction handler {};
    handler.sa_handler = emulate_nothing;
    if (::sigaction(SIGSYS, &handler, nullptr) != 0) return false;
  } else if (action == "refuse") {
    verdict = SECCOMP_RET_ERRNO | EPERM;
  } else if (action != "kill") {
    return false;
  }
  // On a match the jump falls through to the verdict; otherwise it skips one instruction, to the
  // allow.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, verdict),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  // This must come first: without it the kernel refuses a filter from an unprivileged process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace qel::platform::testing
