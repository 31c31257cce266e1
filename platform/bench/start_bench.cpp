// The process layer's own start cost: each run starts /bin/true, waits for
// its exit and closes it, through the layer (job supervisor included) and
// through a bare posix_spawn and waitpid, one of each in turn so that a
// change in the machine's load falls on both. Prints the medians and their
// ratio, which inform and do not fail the run. Arguments: the number of runs
// of each (default 2000), and how many more descriptors the host holds
// during them (default none), as a large host does; under a filter that
// refuses close_range (qel_sandboxed close_range ENOSYS -- ...) that shows
// what the supervisor's way round costs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qel/platform/process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "/bin/true";

double ms_since(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// The same child as the layer's: the host's streams and environment.
bool bare_run() {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool layer_run() {
  qel::platform::Command command;
  command.program = kProgram;
  command.stdin_from = qel::platform::StdinFrom::kInherit;
  command.stdout_to = qel::platform::OutputTo::kInherit;
  command.stderr_to = qel::platform::OutputTo::kInherit;
  auto child = qel::platform::start(command);
  if (!child) return false;
  auto code = child->wait();
  child->close();
  return code && *code == 0;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int held = argc > 2 ? std::atoi(argv[2]) : 0;
  if (runs <= 0 || held < 0) return 2;
  std::vector<qel::platform::UniqueFd> descriptors;
  for (int i = 0; i < held; ++i) {
    descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!descriptors.back()) {
      std::perror("open");
      return 1;
    }
  }
  // The layer's first start also finds out once what the host allows.
  if (!layer_run()) return 1;
  std::vector<double> bare, layer;
  for (int i = 0; i < runs; ++i) {
    const auto bare_began = Clock::now();
    if (!bare_run()) return 1;
    bare.push_back(ms_since(bare_began));
    const auto began = Clock::now();
    if (!layer_run()) return 1;
    layer.push_back(ms_since(began));
  }
  std::printf(
      "start, wait and close of %s: %d runs each, %d more descriptors held; median through the "
      "process layer %.3f ms, bare posix_spawn and waitpid %.3f ms, ratio %.3f\n",
      kProgram, runs, held, median(layer), median(bare), median(layer) / median(bare));
  return 0;
}
