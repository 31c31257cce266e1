// Time per codemode execution, against baselines measured in the same run:
// an empty script against a bare start of the engine program (which ends at
// once), a script of 100 tool calls, and a loop of 10^7 additions against
// the same loop run by the bare engine's interpreter. That interpreter is
// the stock one with the engine's own flags only in the full run
// (QEL_CODEMODE_BENCH_FULL);
// the test command's smoke run builds it unoptimised and runs once on a
// busy machine, so there the loop's ratio is not given and no figure is
// held against its target. The host's first run, which starts the engine
// server, is not timed. Both loop figures have their empty-script time taken
// off, so process start and set-up cost do not count. Then eight loops at
// once, and many runs in one host with the host's threads, descriptors,
// processes and memory counted before and after (1000 runs from 5
// repetitions on, 100 below).
//   qel_codemode_bench [repetitions]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/platform/process.hpp"
#include "tool_program_host.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qel::codemode::testing::ToolProgramHost;
using qel::json::Value;

// CPU time used so far, in ms: by this process (its threads), or by its
// ended children.
double cpu_ms(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Medians of wall-clock and CPU time of one body run. A loaded machine
// stretches the wall time of a run that waits on other threads; the CPU
// time shows what the run itself costs.
struct Times {
  double wall = 0;
  double cpu = 0;
};

Times median_ms(int repetitions, int cpu_of, const std::function<void()>& body) {
  std::vector<double> walls;
  std::vector<double> cpus;
  for (int i = 0; i < repetitions; ++i) {
    const auto started = Clock::now();
    const double cpu_before = cpu_ms(cpu_of);
    body();
    cpus.push_back(cpu_ms(cpu_of) - cpu_before);
    walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

const char* kLoop = "let s = 0; for (let i = 0; i < 10000000; i++) s += i;";

// The engine program started and waited for as directly as the system
// allows; without its one argument it ends at once. False when it could
// not be started.
bool bare_engine_start() {
  char* argv[] = {const_cast<char*>("engine"), nullptr};
  char* environment[] = {nullptr};
  pid_t process = 0;
  if (::posix_spawn(&process, QEL_CODEMODE_ENGINE_PATH, nullptr, nullptr, argv, environment) != 0) {
    return false;
  }
  int status = 0;
  return ::waitpid(process, &status, 0) == process && WIFEXITED(status);
}

// Whether a figure of the full run meets its target.
const char* verdict(double figure, double target) {
#ifdef QEL_CODEMODE_BENCH_FULL
  return figure <= target ? "met" : "missed";
#else
  (void)figure;
  (void)target;
  return "not judged in a smoke run";
#endif
}

size_t entries(const char* directory) {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(directory, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Processes whose parent is this one (a job's supervisor is the host's child).
size_t child_processes() {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t end = line.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(line.substr(end + 2));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) ++count;
  }
  return count;
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

struct Footprint {
  size_t threads = 0;
  size_t descriptors = 0;
  size_t processes = 0;
  double memory_mib = 0;
};

Footprint footprint() {
  return {entries("/proc/self/task"), entries("/proc/self/fd"), child_processes(), resident_mib()};
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ToolProgramHost service;
  qel::harness::Host host(service.options());
  auto loaded = host.load(QEL_CODEMODE_PATH);
  if (!loaded || *loaded != 0) {
    std::fprintf(stderr, "cannot load the codemode plug-in\n");
    return 1;
  }
  qel::harness::CallContext context;
  context.runtime_key = service.runtime_key;
  // Polled as a host's event loop would, not at the harness's default pace.
  context.poll_pause = std::chrono::microseconds(50);
  bool failed = false;
  auto execute = [&](const std::string& code) {
    auto outcome = host.call_tool("codemode", {{"code", code}, {"timeoutMs", 120000}}, context);
    if (!outcome || outcome->status != 1 ||
        outcome->text.find("\"status\":\"completed\"") == std::string::npos) {
      failed = true;
    }
  };
  const std::string script_path = "codemode_bench_loop.js";
  // The body in the wrapper the engine evaluates it in, so that its
  // variables are a function's in both (a script's own would be global).
  auto qjs = [&](const std::string& code) {
    std::ofstream(script_path) << "(async function() { 'use strict';\n" << code << "\n})();\n";
    qel::platform::Command command;
    command.program = QEL_QJS_PATH;
    command.args = {script_path};
    auto child = qel::platform::start(command);
    if (!child) {
      failed = true;
      return;
    }
    auto status = child->wait();
    if (!status || *status != 0) failed = true;
  };

  execute("return 1;");
  const Times empty = median_ms(repetitions, RUSAGE_SELF, [&] { execute("return 1;"); });
  const Times calls = median_ms(repetitions, RUSAGE_SELF, [&] {
    execute("for (let i = 0; i < 100; i++) await tools.echo({i}); return 1;");
  });
  const Times loop =
      median_ms(repetitions, RUSAGE_SELF, [&] { execute(std::string(kLoop) + " return s;"); });
  const Times eight = median_ms(repetitions, RUSAGE_SELF, [&] {
    std::vector<std::thread> runs;
    for (int i = 0; i < 8; ++i) {
      runs.emplace_back([&] { execute(std::string(kLoop) + " return s;"); });
    }
    for (std::thread& run : runs) run.join();
  });
  const int many = repetitions >= 5 ? 1000 : 100;
  for (int i = 0; i < 20; ++i) execute("return 1;");
  const Footprint before = footprint();
  const auto many_started = Clock::now();
  for (int i = 0; i < many; ++i) execute("print(1); return 1;");
  const double many_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - many_started).count();
  // The last run's worker thread ends just after its outcome is in.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Footprint after = footprint();
  const Times bare_start = median_ms(repetitions, RUSAGE_CHILDREN, [&] {
    if (!bare_engine_start()) failed = true;
  });
  const Times bare_empty = median_ms(repetitions, RUSAGE_CHILDREN, [&] { qjs("1;"); });
  const Times bare_loop = median_ms(repetitions, RUSAGE_CHILDREN, [&] { qjs(kLoop); });
  std::remove(script_path.c_str());
  if (failed) {
    std::fprintf(stderr, "a benchmark run failed\n");
    return 1;
  }
  const double one_call = (calls.wall - empty.wall) / 100;
  const double start_ratio = empty.wall / std::max(0.001, bare_start.wall);
  std::printf("                              wall ms    cpu ms\n");
  std::printf("codemode empty script:      %8.2f  %8.2f (target <= 5 ms, wall: %s)\n", empty.wall,
              empty.cpu, verdict(empty.wall, 5));
  std::printf("engine program bare start:  %8.2f  %8.2f (spawned, ends at once)\n", bare_start.wall,
              bare_start.cpu);
  std::printf("empty script / bare start:  %8.2f           (target <= 1, wall: %s)\n", start_ratio,
              verdict(start_ratio, 1));
  std::printf("bare interpreter empty:     %8.2f  %8.2f (its process start)\n", bare_empty.wall,
              bare_empty.cpu);
  std::printf("codemode 100 tool calls:    %8.2f  %8.2f\n", calls.wall, calls.cpu);
  std::printf(
      "one tool call:              %8.3f  %8.3f (the 100 calls less the empty script; target <= "
      "0.4 ms, wall: %s)\n",
      one_call, (calls.cpu - empty.cpu) / 100, verdict(one_call, 0.4));
  std::printf("codemode 10^7 additions:    %8.2f  %8.2f\n", loop.wall, loop.cpu);
  std::printf("bare interpreter 10^7 add.: %8.2f  %8.2f\n", bare_loop.wall, bare_loop.cpu);
#ifdef QEL_CODEMODE_BENCH_FULL
  auto ratio = [](double ours, double ours_empty, double bare, double bare_empty) {
    return (ours - ours_empty) / std::max(0.001, bare - bare_empty);
  };
  const double loop_ratio = ratio(loop.wall, empty.wall, bare_loop.wall, bare_empty.wall);
  std::printf(
      "loop ratio codemode / bare: %8.2f  %8.2f (target <= 1.1, wall: %s; empty-script time "
      "taken off)\n",
      loop_ratio, ratio(loop.cpu, empty.cpu, bare_loop.cpu, bare_empty.cpu),
      verdict(loop_ratio, 1.1));
  std::printf("(the host's CPU only: the engine process is not the host's child)\n");
#else
  std::printf(
      "loop ratio: not measured (this build's bare interpreter is unoptimised; the full run, "
      "scripts/bench.sh, has the baseline)\n");
#endif
  std::printf("8 loops at once:            %8.2f           (%.2f of one loop)\n", eight.wall,
              eight.wall / std::max(0.001, loop.wall));
  std::printf("%d runs in one host:       %8.2f ms, %.2f ms a run\n", many, many_ms,
              many_ms / many);
  std::printf(
      "  threads %zu -> %zu, descriptors %zu -> %zu, processes %zu -> %zu, "
      "resident %.1f -> %.1f MiB\n",
      before.threads, after.threads, before.descriptors, after.descriptors, before.processes,
      after.processes, before.memory_mib, after.memory_mib);
  return 0;
}
