// qel_harness_memory_bench [calls]: what a long run of tool calls costs the
// host in memory. Runs `calls` calls of the test plug-in's echo tool (each
// with a progress text and an action-free poll), then as many again, and
// prints the growth of the resident set over each half. The first half pays
// for what the host keeps around on purpose (the last few thousand settled
// buffers, the last thousand progress records); the second half is the
// figure that must stay near zero, printed as a ratio of the first.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qel/harness/host.hpp"

namespace {

long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

bool run_calls(qel::harness::Host& host, int calls) {
  for (int i = 0; i < calls; ++i) {
    auto outcome =
        host.call_tool("echo", qel::json::Value{{"i", i}, {"text", std::string(200, 'x')}});
    if (!outcome || outcome->status != 1) {
      std::fprintf(stderr, "call %d failed\n", i);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  qel::harness::Host host;
  auto loaded = host.load(HARNESS_FIXTURE_WELL_BEHAVED_PATH);
  if (!loaded || *loaded != 0) {
    std::fprintf(stderr, "the test plug-in did not load\n");
    return 1;
  }
  const long start = resident_kb();
  if (!run_calls(host, calls)) return 1;
  const long half = resident_kb();
  if (!run_calls(host, calls)) return 1;
  const long end = resident_kb();
  const double first = 1024.0 * static_cast<double>(half - start) / calls;
  const double second = 1024.0 * static_cast<double>(end - half) / calls;
  std::printf("first %d calls: %.1f bytes a call; next %d calls: %.1f bytes a call; ratio %.3f\n",
              calls, first, calls, second, first > 0 ? second / first : 0.0);
  return host.breaches().empty() ? 0 : 1;
}
