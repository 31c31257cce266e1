// qel_sandboxed CALL ACTION [CALL ACTION]... -- PROGRAM [ARGUMENTS]...
// Runs PROGRAM (searched for on PATH) under the filters of sandbox.hpp,
// one for each CALL and ACTION: the way a test puts a real host, such as
// qel-harness with a plug-in, into a sandbox. Exits 125 when a filter
// cannot be installed and 126 when PROGRAM cannot be run.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qel/platform/testing/sandbox.hpp"

int main(int argc, char** argv) {
  int at = 1;
  for (; at + 1 < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
    if (!qel::platform::testing::refuse_system_call(argv[at], argv[at + 1])) {
      std::fprintf(stderr, "qel_sandboxed: cannot refuse %s with %s\n", argv[at], argv[at + 1]);
      return 125;
    }
  }
  if (at + 1 >= argc || std::strcmp(argv[at], "--") != 0) {
    std::fprintf(stderr,
                 "usage: qel_sandboxed CALL ACTION [CALL ACTION]... -- PROGRAM [ARGS]...\n");
    return 125;
  }
  ::execvp(argv[at + 1], argv + at + 1);
  std::perror("qel_sandboxed: exec");
  return 126;
}
