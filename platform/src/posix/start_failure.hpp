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

// The most descriptors a start opens in the host at once (all three
// streams piped): the job socket's two ends and the supervisor's pidfd,
// then the three ends of the streams once the supervisor's end is closed;
// the supervisor itself first closes its copy of the host's table.
inline constexpr int kDescriptorsPerStart = 5;

// A step of the supervisor or of the command before its exec.
std::string failure_text(const ChildFailure& failure);

// The supervisor could not be made or watched.
std::string clone_failure_text(const CloneError& error);

// A step of the host's own, e.g. "cannot make the job's socket", with the
// system's error code.
std::string host_step_text(const char* step, int error);

}  // namespace qel::platform::posix
