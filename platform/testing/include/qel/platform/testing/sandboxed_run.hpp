#pragma once
// A program run under qel_sandboxed (sandboxed_main.cpp), the way a suite
// puts a real host into a sandbox of sandbox.hpp's kind: the filters are
// installed in qel_sandboxed, which then becomes the program.
#include <chrono>
#include <string>
#include <vector>

#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"
#include "qel/platform/testing/sandbox.hpp"
#include "qel/result.hpp"

namespace qel::platform::testing {

// The command that runs `command` (the program, then its arguments) under
// the qel_sandboxed program at `sandboxed` with `filters`: pairs of a
// system call and an action, as refuse_system_call takes them. Its output
// goes to pipes, as a Command's does unless the caller changes it.
Command sandboxed_command(const std::string& sandboxed, const std::vector<std::string>& filters,
                          const std::vector<std::string>& command);

// Starts that command and runs it to its end (run_to_exit), its group
// killed once `timeout` passes. Error: why it could not start, or why the
// wait failed.
[[nodiscard]] Result<RunOutcome> run_sandboxed(const std::string& sandboxed,
                                               const std::vector<std::string>& filters,
                                               const std::vector<std::string>& command,
                                               std::chrono::milliseconds timeout);

}  // namespace qel::platform::testing
