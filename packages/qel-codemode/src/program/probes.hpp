#pragma once
// Test-only behaviour of the engine process, present only in the test
// build of it: a script that begins with "//probe:NAME" runs that probe
// in place of the engine, to show what the lockdown and the worker do to a
// process that misbehaves outside the engine's reach.
#include <string>

namespace qel::codemode::program {

// Returns at once for every other script, and always in the real build.
void run_probe(const std::string& code);

}  // namespace qel::codemode::program
