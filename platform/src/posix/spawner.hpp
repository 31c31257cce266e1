#pragma once
// Creates every child, from the calling thread.
//
// The child, the job supervisor, is created the way posix_spawn does it:
// sharing the parent's memory, on a stack of its own, with the calling
// thread suspended until the child has exec'd or exited; it creates the
// command the same way (see child_entry.cpp). That costs the same whatever
// the host's size and thread count (a fork copies the page tables of every
// thread's stack), and a failure before exec is written straight into the
// ChildView.
//
// The supervisor holds no parent-death signal: it learns of the host's end
// from its job socket, so the thread that created it may end at any time.
#include <sys/types.h>

#include "launch_plan.hpp"
#include "qel/result.hpp"

namespace qel::platform::posix {

// Creates the supervisor; it runs qel_platform_child_entry(&view). Returns
// its id once it has failed (then `view.failure` says why, it has exited,
// unreaped, and no command is left) or once it has exec'd and the command
// has exec'd or failed (then `view.command_failure` says why, and the
// supervisor reports the command's exit). Starts from several threads take
// turns. Error: the system's message when no process could be created.
Result<pid_t> spawn_child(ChildView& view);

}  // namespace qel::platform::posix
