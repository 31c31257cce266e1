#pragma once
// Creates every child, from the calling thread.
//
// The child is created the way posix_spawn does it: sharing the parent's
// memory, on a stack of its own, with the calling thread suspended until
// the child has exec'd or exited. That costs the same whatever the host's
// size and thread count (a fork copies the page tables of every thread's
// stack), and a failure before exec is written straight into the ChildView.
//
// The child is the job supervisor, which holds no parent-death signal: it
// learns of the host's end from its job socket, so the thread that created
// it may end at any time.
#include <sys/types.h>

#include "launch_plan.hpp"
#include "qel/result.hpp"

namespace qel::platform::posix {

// Creates the child; it runs qel_platform_child_entry(&view). Returns the
// child's id once the child has exec'd or failed (then `view.failure` says
// why and the child has exited, unreaped). Starts from several threads
// take turns. Error: the system's message when no child could be created.
Result<pid_t> spawn_child(ChildView& view);

}  // namespace qel::platform::posix
