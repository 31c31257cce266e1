#pragma once
// Copies of this process, for a single-threaded server that keeps engine
// processes ready to hand out: the copy goes on from the call with what it
// inherits. The server is the only one that ends and reaps its copies, so an
// id it still holds has not gone to another process.
//
// Errors: the failing call's system error text, as for fd.hpp.
#include <vector>

#include "qel/result.hpp"

namespace qel::platform {

// In the parent, the copy's process id; in the copy, 0.
[[nodiscard]] Result<int> fork_copy();

struct EndedCopy {
  int process;
  int exit_code;  // the exit code, or 128 + the signal that ended it
};

// The children that have ended, reaped without waiting: every child of
// this process, so only for a process whose children are all its copies.
std::vector<EndedCopy> reap_ended_copies();

// Ends a copy at once. It must not have been reaped yet.
void kill_copy(int process) noexcept;

}  // namespace qel::platform
