#pragma once
// The texts of a start that failed. Each names its step, so that a caller
// who puts its own "unable to run git: " before it says all there is; only
// a working directory that cannot be entered and a program that cannot be
// run come as the system's text alone, as process.hpp promises.
//
// A shortage says so: a start that ran out of descriptors says how many a
// start needs and what the limit is, one that could not create a process
// names the limits that may have been reached.
#include <string>

#include "launch_plan.hpp"
#include "spawner.hpp"

namespace qel::platform::posix {

// What a start needs of the descriptor limit (RLIMIT_NOFILE), which the
// supervisor inherits. The host opens the job socket's two ends and the
// supervisor's pidfd, then keeps the socket and the pidfd and receives its
// ends of the streams, so it needs that many free below the limit. The
// supervisor closes its copy of the host's table first, so the host's own
// count does not matter to it, but it then holds the three standard
// streams, the job socket, a program named by one of the host's
// descriptors, a signalfd, a pidfd of the host and every stream end it
// makes at once, whose total the limit must reach.
struct DescriptorNeed {
  int free_in_host = 0;
  int limit = 0;
};
DescriptorNeed descriptor_need(const LaunchPlan& plan);

// A step of the supervisor or of the command before its exec.
std::string failure_text(const ChildFailure& failure, const DescriptorNeed& need);

// The supervisor could not be made or watched.
std::string clone_failure_text(const CloneError& error, const DescriptorNeed& need);

// A step of the host's own, e.g. "cannot make the job's socket", with the
// system's error code.
std::string host_step_text(const char* step, int error, const DescriptorNeed& need);

}  // namespace qel::platform::posix
