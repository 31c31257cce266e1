#pragma once
// What the engine process does to itself before it reads a script: limits
// on its address space, CPU time and descriptors, no new privileges, and a
// system call filter that kills it at any call the engine does not need;
// and the looser filter of the engine server it is forked from, which
// holds no capabilities.
#include <cstdint>

#include "qel/result.hpp"

namespace qel::codemode::program {

// The engine's heap budget plus what the process needs besides: the
// program, three thread stacks, the C library's heap for the JSON texts it
// exchanges (a 32 MiB result is read whole and parsed once).
inline constexpr uint64_t kAddressSpaceBytes = uint64_t{768} << 20;

// What the engine server does first, for itself and every process it
// forks: drops every capability (bounding, ambient, permitted, effective
// and inheritable) and leaves the host's working directory for the root.
// Fails with the step that was refused; the server must not serve then.
Status leave_host();

// `cpu_seconds` is the backstop past the run's deadline, for a process the
// worker could not kill. Every thread the run needs must already run: the
// filter, which holds for all of them, kills the process at a new thread.
// Fails with the step that was refused; the process must not run a script
// then.
Status lock_down(uint64_t cpu_seconds);

// The engine server's filter, once its set-up is done: kills it at any call
// its loop and its engine processes' start do not need. Fails with the step
// that was refused; the server must not serve then.
Status lock_down_server();

// Lowers the CPU limit that lock_down set (the only limit it may change
// afterwards) to the run's own.
Status lower_cpu_limit(uint64_t cpu_seconds);

}  // namespace qel::codemode::program
