// The engine program: started once per host as the engine server
// (engine_server.hpp), with an empty environment and its control socket
// as standard input. Each run's process, forked from it, runs one script
// for the worker that asked for it and ends; it locks itself down before
// it reads the script, so that nothing the script reaches can make it
// open, create or run anything.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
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

[[noreturn]] void end(int code) {
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  ::close(2);
  if (argc != 2 || std::string_view(argv[1]) != "serve") end(2);
  // One heap for every thread, so that the address space limit holds the
  // heap rather than reserved arenas.
  mallopt(M_ARENA_MAX, 1);
  use_compiled_bootstrap({program::kBootstrapBytecode, program::kBootstrapBytecodeSize});
  set_exhaustion_notice(program::send_memory_notice);
  // Everything that needs no script is made once, in the server: each run
  // gets its own copy of it with its process.
  const std::shared_ptr<PreparedRun> prepared = prepare_run();
  const uint64_t cpu_seconds = program::serve_runs();
  if (!program::lock_down(cpu_seconds == 0 ? 1 : cpu_seconds)) end(3);
  program::EngineChannel channel;
  auto start = channel.receive_start();
  if (!start) end(4);
  program::run_probe(start->code);
  const Clock::time_point deadline{std::chrono::nanoseconds(start->deadline_ns)};
  HostRequest host = [&](json::Value request) { return channel.request(std::move(request)); };
  LogSink logs = [&](const json::Value& entry) { channel.send(json::Value{{"log", entry}}); };
  json::Value outcome =
      run_program(*prepared, start->code, deadline, host, channel.cancel_flag(), logs);
  end(channel.send(json::Value{{"outcome", std::move(outcome)}}) ? 0 : 5);
}
