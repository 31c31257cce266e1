#pragma once
// Sandboxes of the kinds some hosts run in, for tests: a seccomp filter on
// this process (and everything it starts, across exec) under which one
// system call, or one use of it, is refused the hard way or answered as an
// older kernel would.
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

}  // namespace qel::platform::testing
