#pragma once
// The verbs of qel-harness (list, call, command, ...), each run as a script,
// and the exit codes the program ends with.
#include "cli/options.hpp"

namespace qel::harness::cli {

enum ExitCode : int { kExitOk = 0, kExitError = 1, kExitUsage = 2, kExitBreach = 3 };

// Runs one verb as a harness script; its lines go to standard output,
// errors before the run to standard error.
int run_verb(const Options& options);

}  // namespace qel::harness::cli
