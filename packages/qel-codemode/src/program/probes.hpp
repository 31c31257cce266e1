#pragma once
// Test-only behaviour of the engine process, present only in the test
// build of it: a script that begins with "//probe:NAME" runs that probe
// in place of the engine, to show what the lockdown and the worker do to a
// process that misbehaves outside the engine's reach. Among them:
// "threads" starts 2 000 threads, "namespace-clone", "namespace-unshare"
// and "namespace-setns" make a network namespace, "kill:PID" sends PID
// SIGKILL.
#include <signal.h>

#include <string>

namespace qel::codemode::program {

// Returns at once for every other script, and always in the real build.
void run_probe(const std::string& code);

// The engine server's probes, which a test starts with a signal to the
// server: SIGUSR1 opens a file, SIGUSR2 makes a socket, SIGRTMIN sends
// SIGKILL to the process id that the signal's value names (sigqueue), and
// SIGRTMIN + 1 makes a network namespace (value 0: a forked child in it,
// 1: unshare, 2: setns), each of which its filter must answer by killing
// it (a server that lives on shows the call went through). The real build
// adds no signal and runs none.
void add_server_probe_signals(sigset_t& signals);
void run_server_probe(int signal_number, int value);

}  // namespace qel::codemode::program
