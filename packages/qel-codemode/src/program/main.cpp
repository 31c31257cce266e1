// The engine program: started once per host as the engine server
// (engine_server.hpp), with an empty environment and its control socket
// as standard input. Each run's process, forked from it ahead of its run
// as a spare, runs one script for the worker that takes it and ends; it
// locks itself down before it reads the script, so that nothing the
// script reaches can make it open, create or run anything. The server
// holds no capability and leaves the host's working directory before it
// forks any of them. Its CPU limit
// covers the longest run until the start frame tells it its own.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "channel.hpp"
#include "engine/heap_budget.hpp"
#include "engine/run_program.hpp"
#include "engine/script_engine.hpp"
#include "engine_server.hpp"
#include "lockdown.hpp"
#include "probes.hpp"

namespace qel::codemode::program {
// The bootstrap's bytecode, compiled at build time (bootstrap_compiler.cpp).
extern const unsigned char kBootstrapBytecode[];
extern const std::size_t kBootstrapBytecodeSize;
}  // namespace qel::codemode::program

namespace {

using namespace qel;
using namespace qel::codemode;

// CPU time the process may use past its deadline before the system ends it,
// for a process the worker somehow failed to kill.
constexpr int64_t kCpuBackstopSeconds = 2;
// The longest run's deadline: its timeoutMs may be 120 s.
constexpr uint64_t kLongestRunCpuSeconds = 120 + kCpuBackstopSeconds;

[[noreturn]] void end(int code) {
  ::_exit(code);
}

// The CPU seconds left to the deadline, plus the backstop.
uint64_t run_cpu_seconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  return static_cast<uint64_t>(std::max<int64_t>(0, left.count()) + kCpuBackstopSeconds);
}

// What /proc shows of the process: no longer a waiting spare.
void mark_running(char* marker) {
  const size_t length = std::strlen(marker);
  std::memset(marker, 0, length);
  std::memcpy(marker, "run", std::min<size_t>(length, 3));
}

// The outcome of a run that no engine may run: a failed one, with why.
json::Value refused_run(const std::string& error) {
  return {{"status", "error"},
          {"result", nullptr},
          {"error", error},
          {"logs", json::Value::array()},
          {"calls", json::Value::array()},
          {"durationMs", 0},
          {"terminate", false},
          {"isError", true}};
}

}  // namespace

int main(int argc, char** argv) {
  ::close(2);
  if (argc != 2 || std::string_view(argv[1]) != "serve") end(2);
  // Before anything is forked: every engine process inherits it.
  if (!program::leave_host()) end(3);
  // One heap for every thread, so that the address space limit holds the
  // heap rather than reserved arenas.
  mallopt(M_ARENA_MAX, 1);
  use_compiled_bootstrap({program::kBootstrapBytecode, program::kBootstrapBytecodeSize});
  set_exhaustion_notice(program::send_memory_notice);
  // Everything that needs no script is made once, in the server: each run
  // gets its own copy of it with its process.
  const std::shared_ptr<PreparedRun> prepared = prepare_run();
  const Status usable = program::serve_runs(argv[1]);
  // The run's threads come first: its filter lets it make none.
  warm_up(*prepared);
  program::EngineChannel channel;
  if (!program::lock_down(kLongestRunCpuSeconds)) end(3);
  auto start = channel.receive_start();
  if (!start) end(4);
  if (!usable) end(channel.send(wire::FrameKind::kOutcome, refused_run(usable.error())) ? 0 : 5);
  const Clock::time_point deadline{std::chrono::nanoseconds(start->deadline_ns)};
  if (!program::lower_cpu_limit(run_cpu_seconds(deadline))) end(3);
  mark_running(argv[1]);
  program::run_probe(start->code);
  HostRequest host = [&](json::Value request) { return channel.request(std::move(request)); };
  LogSink logs = [&](const json::Value& entry) { channel.send(wire::FrameKind::kLog, entry); };
  json::Value outcome =
      run_program(*prepared, start->code, deadline, host, channel.cancel_flag(), logs);
  end(channel.send(wire::FrameKind::kOutcome, outcome) ? 0 : 5);
}
