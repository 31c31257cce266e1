#pragma once
// What a started child holds on POSIX.
#include <poll.h>
#include <sys/types.h>

#include <optional>

#include "qel/platform/fd.hpp"
#include "qel/platform/process.hpp"
#include "spawner.hpp"

namespace qel::platform {

struct Child::State {
  pid_t pid = 0;         // the command's process (and process group) id
  pid_t supervisor = 0;  // the host's own child
  // A pidfd of the supervisor: readable once it has ended, whoever reaped
  // it; close() waits on it.
  UniqueFd supervisor_process;
  // The host's end of the job socket: readable when the supervisor reports
  // the command's end or ends itself.
  UniqueFd job;
  // What the supervisor runs in; freed only after it has ended.
  posix::JobMemory memory;
  std::optional<int> exit_code;  // set once the exit was seen
  bool socket_ended = false;     // end-of-file was read from the job socket
  bool job_ended = false;        // the supervisor was asked to end the job
  bool reaped = false;           // close() has run
};

namespace posix {

// Asks the supervisor to kill the command's group and everything the job
// left behind, without waiting for it. Later calls do nothing.
void end_job(Child::State& state) noexcept;

// The command's exit code once the supervisor has reported it (also kept in
// `state.exit_code`); nullopt while it runs. Error: the system's message.
Result<std::optional<int>> peek_exit(Child::State& state);

// Fills `watched` (room for two) with what turns readable when peek_exit
// may have news; returns how many it filled.
int exit_watch(const Child::State& state, pollfd* watched) noexcept;

}  // namespace posix
}  // namespace qel::platform
