#pragma once
// What a started child holds on POSIX.
#include <sys/types.h>

#include <optional>

#include "qel/platform/fd.hpp"
#include "qel/platform/process.hpp"
#include "spawner.hpp"

namespace qel::platform {

struct Child::State {
  pid_t pid = 0;         // the command's process (and process group) id
  pid_t supervisor = 0;  // the host's own child, reaped by close()
  // The host's end of the job socket: readable when the supervisor reports
  // the command's end or ends itself.
  UniqueFd job;
  // What the supervisor runs in; freed only after it has been reaped.
  posix::JobMemory memory;
  std::optional<int> exit_code;  // set once the exit was seen
  bool job_ended = false;        // the supervisor was asked to end the job
  bool reaped = false;
};

namespace posix {

// Asks the supervisor to kill the command's group and everything the job
// left behind, without waiting for it. Later calls do nothing.
void end_job(Child::State& state) noexcept;

// The command's exit code once the supervisor has reported it (also kept in
// `state.exit_code`); nullopt while it runs. Error: the system's message.
Result<std::optional<int>> peek_exit(Child::State& state);

}  // namespace posix
}  // namespace qel::platform
