/*
 * Copies the running process with a raw clone call, collects copies that have ended and kills one
 * through its descriptor. Without CLONE_VM the copy gets memory of its own, so both processes
 * return from the same call and go on separately.
 */
#include "qel/platform/forked.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "qel/platform/os_error.hpp"

namespace qel::platform {

namespace {

long clone_copy(unsigned long flags, int* handle) {
  // With SIGCHLD as the exit signal, a plain waitpid sees the copy end. The null stack leaves the
  // child on its copy of the caller's.
  return ::syscall(SYS_clone, flags | SIGCHLD, nullptr, handle, nullptr, nullptr);
}

}  // namespace

// The C library's fork() hands back no process descriptor, so the copy is
// made by the system call itself, which can.
Result<Copy> fork_copy() {
  int handle = -1;
  const long process = clone_copy(CLONE_PIDFD, &handle);
  if (process < 0 && (errno == EPERM || errno == EINVAL || errno == ENOSYS)) {
    return fail(
        "the kernel refused a process descriptor with a new process (clone with CLONE_PIDFD): " +
        os_error_text(errno));
  }
  if (process < 0) return fail(os_error_text(errno));
  if (process == 0) return Copy{};
  return Copy{static_cast<int>(process), UniqueFd(handle)};
}

Result<Copy> fork_copy_without_handle() {
  const long process = clone_copy(0, nullptr);
  if (process < 0) return fail(os_error_text(errno));
  return Copy{static_cast<int>(process), UniqueFd()};
}

std::vector<EndedCopy> reap_ended_copies() {
  std::vector<EndedCopy> ended;
  int status = 0;
  pid_t process;
  // Both 0 (children still running) and -1 (none left) end the loop.
  while ((process = ::waitpid(-1, &status, WNOHANG)) > 0) {
    // Death by SIGKILL (9) gives 137; exit(3) gives 3.
    const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    ended.push_back({static_cast<int>(process), code});
  }
  return ended;
}

void kill_copy(NativeFd handle) noexcept {
  ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0u);
}

}  // namespace qel::platform
