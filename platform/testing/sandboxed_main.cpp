// qel_sandboxed CALL ACTION [CALL ACTION]... -- PROGRAM [ARGUMENTS]...
// Runs PROGRAM (searched for on PATH) under the filters of sandbox.hpp,
// one for each CALL and ACTION, and in the host set-up of each "set-up
// NAME" pair (enter_host_set_up), in the order given: the way a test puts
// a real host, such as qel-harness with a plug-in, into a sandbox. Exits
// 124 when the machine refuses a set-up (a test then skips), 125 when a
// filter cannot be installed and 126 when PROGRAM cannot be run.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qel/platform/testing/sandbox.hpp"

int main(int argc, char** argv) {
  int at = 1;
  for (; at + 1 < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
    if (std::strcmp(argv[at], "set-up") == 0) {
      const std::string refused = qel::platform::testing::enter_host_set_up(argv[at + 1]);
      if (refused.empty()) continue;
      std::fprintf(stderr, "qel_sandboxed: this machine refuses the set-up %s: %s\n", argv[at + 1],
                   refused.c_str());
      return qel::platform::testing::kSetUpRefused;
    }
    if (!qel::platform::testing::refuse_system_call(argv[at], argv[at + 1])) {
      std::fprintf(stderr, "qel_sandboxed: cannot refuse %s with %s\n", argv[at], argv[at + 1]);
      return 125;
    }
  }
  if (at + 1 >= argc || std::strcmp(argv[at], "--") != 0) {
    std::fprintf(stderr,
                 "usage: qel_sandboxed CALL ACTION | set-up NAME ... -- PROGRAM [ARGS]...\n");
    return 125;
  }
  ::execvp(argv[at + 1], argv + at + 1);
  std::perror("qel_sandboxed: exec");
  return 126;
}
