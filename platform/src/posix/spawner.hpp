#pragma once
// The one long-lived thread that creates every child.
//
// A child's parent-death signal fires when the thread that created it ends,
// not when the process does. Creating it from the caller's thread would kill
// the child as soon as a short-lived worker thread finished; creating it from
// this thread, which lives until the layer is unloaded or the process exits,
// ties the signal to the host's own life.
//
// The child is created the way posix_spawn does it: sharing the parent's
// memory, on a stack of its own, with the spawner thread suspended until the
// child has exec'd or exited. That costs the same whatever the host's size
// and thread count (a fork copies the page tables of every thread's stack),
// and a failure before exec is written straight into the ChildView.
#include <sys/types.h>

#include "launch_plan.hpp"
#include "qel/result.hpp"

namespace qel::platform::posix {

// Creates the child on the spawner thread; it runs
// qel_platform_child_entry(&view). Returns the child's id once the child has
// exec'd or failed (then `view.failure` says why and the child has exited,
// unreaped). Error: the system's message when no child could be created.
Result<pid_t> spawn_on_spawner(ChildView& view);

}  // namespace qel::platform::posix
