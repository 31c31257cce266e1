#pragma once
// Whether a job's supervisor may move into a program of its own once its
// job lasts (supervisor/job_loop.hpp), found out once per host before any
// job depends on it.
//
// A sandbox may refuse memfd_create or execveat by killing the caller
// (a seccomp filter that kills or traps): a supervisor killed there would
// leave its job unwatched, reported as ended while it runs on. So a
// throw-away child, made like a fork so that its end (a core dump
// included) takes nothing of the host's with it, tries that exec first; a
// host where it fails keeps every watch in its own memory.
namespace qel::platform::posix {

// True once a probe has run the program; false when it could not, and
// false without an answer kept when the probe itself could not be made
// (the next start asks again). Thread-safe; the first call waits for the
// probe.
bool hand_over_works();

}  // namespace qel::platform::posix
