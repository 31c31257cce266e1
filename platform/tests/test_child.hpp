#pragma once
// The test binary re-run as the child of the process tests, and the checks
// that nothing was left behind.
#include <string>
#include <vector>

#include "qel/platform/process.hpp"

namespace qel::platform::testing {

// Runs one child mode (see test_child.cpp); returns the exit code.
int child_main(int argc, char** argv);

// This binary with "--child" and `args`.
Command self_command(std::vector<std::string> args);

int open_descriptor_count();
// The children of this process, of all its threads.
std::vector<long> own_children();
// True when this process has no child at all, running or zombie.
bool has_no_children();
// True once the process is gone or a zombie (a killed orphan waits for
// whoever adopted it).
bool process_ended(long pid);
bool eventually_ended(long pid);

// The ids the child printed on its first line (at most 127 bytes).
std::vector<long> ids_on_first_line(Child& child);

}  // namespace qel::platform::testing
