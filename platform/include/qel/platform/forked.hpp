#pragma once
// Copies of this process, for a single-threaded server that keeps engine
// processes ready to hand out: the copy goes on from the call with what it
// inherits. Each copy comes with a handle that names it alone, so ending a
// copy can never reach another process, and a server may hold no other way
// of signalling one.
//
// Errors: the failing call's system error text, as for fd.hpp.
#include <vector>

#include "qel/platform/fd.hpp"
#include "qel/result.hpp"

namespace qel::platform {

struct Copy {
  int process = 0;  // in the copy, 0
  UniqueFd handle;  // in the copy, empty; in the parent, close-on-exec
};

// Only from a single-threaded process: the copy skips the C library's own
// fork handlers, which a process with one thread has nothing for. Where
// the kernel refuses a handle with a new process (clone's CLONE_PIDFD, as
// a sandbox may) nothing is copied, and the error names that refusal:
// opening a handle afterwards takes a process id, and a call that opens
// one by id could name any process.
[[nodiscard]] Result<Copy> fork_copy();

// A copy without a handle (`handle` stays empty), as fork_copy otherwise:
// only for one that ends by itself and is never to be ended from here.
[[nodiscard]] Result<Copy> fork_copy_without_handle();

struct EndedCopy {
  int process;
  int exit_code;  // the exit code, or 128 + the signal that ended it
};

// The children that have ended, reaped without waiting: every child of
// this process, so only for a process whose children are all its copies.
std::vector<EndedCopy> reap_ended_copies();

// Ends the copy that `handle` names at once; nothing when it has ended.
void kill_copy(NativeFd handle) noexcept;

}  // namespace qel::platform
