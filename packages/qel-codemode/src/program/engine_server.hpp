#pragma once
// The engine server: the one process a host starts (through the platform
// layer, so it is a job that ends with the host), which forks one engine
// process per run. Each run's process starts as a copy of the server, with
// the program's set-up already done, so a run pays a fork instead of a
// program start. See wire/server_protocol.hpp for what it exchanges.
#include <cstdint>

namespace qel::codemode::program {

// Serves runs on the control socket at descriptor 0 until the host closes
// it, then ends every run's process and exits. Returns only in a run's
// process, with its CPU seconds: there descriptors 0 and 1 are the run's
// channel and nothing else is open, nothing of the server's is left, and
// the process dies with the server.
uint64_t serve_runs();

}  // namespace qel::codemode::program
