// code_lens on a check that writes a large amount to both streams, against
// a plain start of the same program whose two pipes are read to their end
// and dropped, in the same run. Prints both wall times, their ratio, and how
// much the process's peak resident size grew during the code_lens calls;
// the figures inform, they do not fail the run. Argument: MiB written to
// each stream (default 256).
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"
#include "qel/platform/fd.hpp"
#include "qel/platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double ms_since(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// The baseline: start the program, read both pipes to their end through one
// poll loop, wait for the exit. Returns the bytes read, or -1.
long long spawn_and_drain(const fs::path& program) {
  qel::platform::Command command;
  command.program = program.string();
  auto child = qel::platform::start(command);
  if (!child) return -1;
  qel::platform::UniqueFd* pipes[2] = {&child->stdout_pipe(), &child->stderr_pipe()};
  std::vector<char> buffer(64 * 1024);
  long long total = 0;
  while (*pipes[0] || *pipes[1]) {
    pollfd fds[2];
    int count = 0;
    qel::platform::UniqueFd* polled[2];
    for (auto* pipe : pipes) {
      if (!*pipe) continue;
      fds[count] = {pipe->get(), POLLIN, 0};
      polled[count++] = pipe;
    }
    if (::poll(fds, count, -1) < 0) return -1;
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      auto got = qel::platform::read_some(fds[i].fd, buffer);
      if (!got || *got == 0) {
        polled[i]->reset();
        continue;
      }
      total += static_cast<long long>(*got);
    }
  }
  auto code = child->wait();
  child->close();
  return code && *code == 0 ? total : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 256;
  if (mib <= 0) {
    std::fprintf(stderr, "usage: qel_lens_bench [MiB per stream]\n");
    return 2;
  }
  const long long bytes = mib * 1024 * 1024;
  char pattern[] = "/tmp/qel-lens-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path cargo = dir / "cargo";
  // The amount comes from the environment, so one warm-up call can be small.
  std::ofstream(cargo) << "#!/bin/sh\nhead -c \"$LENS_BENCH_BYTES\" /dev/zero &\n"
                       << "head -c \"$LENS_BENCH_BYTES\" /dev/zero >&2\nwait\n";
  fs::permissions(cargo, fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (dir.string() + ":" + path).c_str(), 1);

  qel::harness::Host host;
  auto loaded = host.load(QEL_LENS_PATH);
  if (!loaded || *loaded != 0) {
    std::fprintf(stderr, "cannot load the plug-in\n");
    return 1;
  }
  qel::json::Value arguments = qel::json::Value::object();
  arguments["check"] = "cargo";
  arguments["cwd"] = dir.string();
  arguments["timeoutSeconds"] = 120;
  const std::string expected = "check=cargo exit=0\\n";

  // One small call first, so the growth below is the big calls' alone.
  ::setenv("LENS_BENCH_BYTES", "1024", 1);
  if (auto warm = host.call_tool("code_lens", arguments); !warm || warm->status != 1) {
    std::fprintf(stderr, "the warm-up call failed\n");
    return 1;
  }
  ::setenv("LENS_BENCH_BYTES", std::to_string(bytes).c_str(), 1);
  // The two kinds of run take turns, so a change in the machine's load
  // reaches both alike. The baseline holds one 64 KiB buffer, so the peak's
  // growth over the rounds is code_lens's.
  const long rss_before = peak_rss_kib();
  std::vector<double> lens_ms, plain_ms;
  for (int round = 0; round < kRounds; ++round) {
    auto began = Clock::now();
    auto done = host.call_tool("code_lens", arguments);
    lens_ms.push_back(ms_since(began));
    if (!done || done->status != 1 || done->text.find(expected) == std::string::npos) {
      std::fprintf(stderr, "code_lens failed: %s\n",
                   done ? done->text.substr(0, 200).c_str() : done.error().c_str());
      return 1;
    }
    began = Clock::now();
    const long long drained = spawn_and_drain(cargo);
    plain_ms.push_back(ms_since(began));
    if (drained != 2 * bytes) {
      std::fprintf(stderr, "the baseline read %lld bytes\n", drained);
      return 1;
    }
  }
  const long rss_after = peak_rss_kib();
  fs::remove_all(dir);

  std::sort(lens_ms.begin(), lens_ms.end());
  std::sort(plain_ms.begin(), plain_ms.end());
  const double lens = lens_ms[kRounds / 2], plain = plain_ms[kRounds / 2];
  std::printf("%lld MiB on each of stdout and stderr, median of %d runs\n", mib, kRounds);
  std::printf("  code_lens:             %.1f ms\n", lens);
  std::printf("  spawn and drain:       %.1f ms\n", plain);
  std::printf("  ratio code_lens/plain: %.2f\n", plain > 0 ? lens / plain : 0.0);
  std::printf("  peak RSS growth over the rounds: %ld KiB\n", rss_after - rss_before);
  return 0;
}
