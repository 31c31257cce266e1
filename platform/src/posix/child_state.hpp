#pragma once
// What a started child holds on POSIX.
#include <sys/types.h>

#include <chrono>
#include <optional>

#include "qel/platform/fd.hpp"
#include "qel/platform/process.hpp"

namespace qel::platform {

struct Child::State {
  pid_t pid = 0;  // also the process group id
  // Readable once the child has exited; empty when the kernel has no
  // pidfd_open, and waits then check in short slices.
  UniqueFd pidfd;
  std::optional<int> exit_code;  // set once the exit was seen (not yet reaped)
  bool reaped = false;
};

namespace posix {

// How often a wait on a kernel without pidfd_open asks whether the child ended.
inline constexpr std::chrono::milliseconds kExitCheckSlice{10};

// Sends SIGKILL to the child's whole group and to the child itself. Safe as
// long as the child is not reaped: its id stays taken until then.
void kill_group(const Child::State& state) noexcept;

// The exit code of a child that has exited, read without reaping it;
// nullopt while it runs. Error: the system's message.
Result<std::optional<int>> peek_exit(const Child::State& state);

}  // namespace posix
}  // namespace qel::platform
