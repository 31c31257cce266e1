#pragma once
// A sandbox of the kind some hosts run in: a seccomp filter on this process
// (and everything it starts) that refuses one system call the hard way.
#include <string_view>

namespace qel::platform::testing {

// Installs a filter under which `system_call` ("memfd_create", "execveat"
// or "pidfd_open") kills the calling process ("kill"), raises SIGSYS in it
// ("trap", with a handler of this process installed, as a sandbox that
// emulates calls has) or fails with EPERM ("refuse"). False when it cannot
// be installed.
bool refuse_system_call(std::string_view system_call, std::string_view action);

}  // namespace qel::platform::testing
