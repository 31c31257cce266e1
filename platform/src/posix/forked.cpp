#include "qel/platform/forked.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "qel/platform/os_error.hpp"

namespace qel::platform {

Result<int> fork_copy() {
  const pid_t process = ::fork();
  if (process < 0) return fail(os_error_text(errno));
  return static_cast<int>(process);
}

std::vector<EndedCopy> reap_ended_copies() {
  std::vector<EndedCopy> ended;
  int status = 0;
  pid_t process;
  while ((process = ::waitpid(-1, &status, WNOHANG)) > 0) {
    const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    ended.push_back({static_cast<int>(process), code});
  }
  return ended;
}

void kill_copy(int process) noexcept {
  ::kill(process, SIGKILL);
}

}  // namespace qel::platform
