#pragma once
// The engine server: the one process a host starts (through the platform
// layer, so it is a job that ends with the host), which forks one engine
// process per run. Each run's process starts as a copy of the server, with
// the program's set-up already done, and is forked ahead as the one
// waiting spare, so a run pays neither a program start nor the fork. See
// wire/server_protocol.hpp for what it exchanges.
#include "qel/result.hpp"

namespace qel::codemode::program {

// Serves runs on the control socket at descriptor 0 until the host closes
// it, then ends every run's process and exits. `marker` is the server's
// one argument (five characters), which a waiting spare shows as "spare".
// Returns only in the spare's process: there descriptors 0 and 1 are its
// channel and nothing else is open, nothing of the server's is left, and
// the process dies with the server. What it returns there is the error
// its run must end with, without running the script, when the spare could
// not be made as a run's engine must be (the kernel refused the copy the
// handle through which the server ends it; the text names the refusal).
Status serve_runs(char* marker);

}  // namespace qel::codemode::program
