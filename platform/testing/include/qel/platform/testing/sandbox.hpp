#pragma once
// Sandboxes of the kinds some hosts run in, for tests: a seccomp filter on
// this process (and everything it starts, across exec) under which one
// system call, or one use of it, is refused the hard way or answered as an
// older kernel would.
#include <string>
#include <string_view>

namespace qel::platform::testing {

// Installs a filter under which `system_call` is refused:
//   "memfd_create", "execveat", "pidfd_open", "close_range", "signalfd4",
//   "clone" (every clone), "clone-pidfd" (a clone that asks for a pidfd,
//   CLONE_PIDFD), "clone-parent-settid" (a clone with CLONE_PARENT_SETTID,
//   as the job supervisor makes its command), "subreaper" (prctl
//   PR_SET_CHILD_SUBREAPER), "sigchld-handler" (rt_sigaction for SIGCHLD),
//   "waitid-pidfd" (waitid on a pidfd, P_PIDFD).
// `action`: "kill" (the calling process dies), "trap" (SIGSYS is raised
// in it, with a handler of this process installed, as a sandbox that
// emulates calls has) or the name of the error the call fails with:
// "EPERM", "ENOSYS", "EINVAL" or "EAGAIN". Filters add up. False when it
// cannot be installed.
bool refuse_system_call(std::string_view system_call, std::string_view action);

// Puts this process into a host set-up unlike an ordinary one, for what it
// runs next (see qel_sandboxed):
//   "no-proc": nothing is mounted on /proc but an empty directory, as in a
//     chroot or sandbox without a process file system (a mount namespace of
//     its own);
//   "pid-namespace": a PID namespace of its own whose /proc is still the
//     outer one's, as `unshare -p -f` without `--mount-proc` leaves it; this
//     process waits there for a child, the namespace's first process, which
//     returns and goes on, and ends with its status.
// Either enters a user namespace of its own first unless it runs as root.
// Empty on success; otherwise why the machine refused it (a sanitized build
// refuses "no-proc": its programs' runtime needs /proc).
std::string enter_host_set_up(std::string_view set_up);

// qel_sandboxed's exit code when the machine refuses a host set-up it was
// asked for ("set-up NAME"): a test skips that case.
inline constexpr int kSetUpRefused = 124;

}  // namespace qel::platform::testing
