/*
 * Keeps one engine server child for the host process and gets each run's engine process from it. A
 * run is asked for with one byte on the child's stdin socket, and the answer is one byte carrying
 * the run's channel and status sockets. One lock covers the whole exchange, so an answer goes to
 * the caller that asked. From then on EngineRun works on its own sockets, without the lock.
 */
#include "engine_server.hpp"

#include <cstring>
#include <mutex>
#include <vector>

#include "engine_program.hpp"
#include "qel/platform/fd_passing.hpp"
#include "qel/platform/process.hpp"
#include "wire/server_protocol.hpp"

namespace qel::codemode {

namespace {

using std::chrono::milliseconds;

// The lock guards the job and also keeps requests and answers on its one control socket paired.
struct Server {
  std::mutex lock;
  platform::Child job;
};

// Made once and never destroyed: a destructor at exit could run after the
// platform layer's own state is gone, and the job ends with the host
// anyway.
Server& server() {
  static auto* made = new Server();
  return *made;
}

// Called with the server's lock held. On failure server.job is left as it was.
Status start_server(Server& server) {
  auto program = engine_program();
  if (!program) return std::move(program).take_error();
  platform::Command command;
  command.program = (*program)->path();
  command.args = {"serve"};
  command.clear_environment = true;
  // A socket rather than a pipe, because the answers carry descriptors, which only a Unix socket
  // can pass.
  command.stdin_from = platform::StdinFrom::kSocket;
  command.stdout_to = platform::OutputTo::kNullDevice;
  command.stderr_to = platform::OutputTo::kNullDevice;
  auto job = platform::start(command);
  if (!job) return std::move(job).take_error();
  server.job = std::move(*job);
  return ok_status();
}

}  // namespace

// The exit code arrives once on the status socket, so the outcome of that read is kept in end_ and
// repeated to later callers. A timeout or a failed wait is not kept, and the next call waits
// again.
Result<std::optional<int>> EngineRun::wait_for(milliseconds limit) {
  if (end_) return *end_;
  if (!status_) return fail("the engine process is not there");
  auto ready = platform::wait_readable(status_.get(), limit);
  if (!ready) return std::move(ready).take_error();
  if (!*ready) return std::optional<int>();
  int code = 0;
  std::vector<platform::UniqueFd> unexpected;
  auto got = platform::receive_with_fds(status_.get(),
                                        {reinterpret_cast<char*>(&code), sizeof code}, unexpected);
  // A closed socket reads as 0 bytes, which is not a whole int and so counts as the server being
  // gone.
  if (got && *got == sizeof code) {
    end_.emplace(std::optional<int>(code));
  } else {
    end_.emplace(fail("the engine server is gone"));
  }
  return *end_;
}

void EngineRun::kill() noexcept {
  // Once the end is known there is nothing to kill.
  if (!status_ || end_) return;
  if (platform::write_all(status_.get(), std::string_view(&wire::kKill, 1))) {
    (void)wait_for(milliseconds(1000));
  }
}

// end_ stays, so an end already read can still be asked for after the close.
void EngineRun::close() noexcept {
  channel_.reset();
  status_.reset();
}

Result<EngineRun> start_engine_run() {
  Server& shared = server();
  std::lock_guard guard(shared.lock);
  for (int attempt = 0;; ++attempt) {
    // The first round reuses an active job; the second always replaces it. At most two servers are
    // started per call, and a start that fails is returned at once.
    if (attempt > 0 || !shared.job.active()) {
      shared.job.close();
      if (auto started = start_server(shared); !started) return std::move(started).take_error();
    }
    const platform::NativeFd control = shared.job.stdin_pipe().get();
    char answer[8];
    std::vector<platform::UniqueFd> given;
    // Starts as an error, so a failed send takes the same path below as a failed receive.
    Result<size_t> got = fail("not sent");
    if (auto sent = platform::send_with_fds(control, std::string_view("?", 1), {}); sent) {
      got = platform::receive_with_fds(control, answer, given);
    }
    if (got && *got == 1 && given.size() == wire::kRunDescriptors) {
      return EngineRun(std::move(given[0]), std::move(given[1]));
    }
    // One byte without the expected descriptors comes from a live server that refuses, so it is
    // not restarted.
    if (got && *got == 1) return fail("the engine server could not start an engine process");
    // A server that is gone is started again once: no script was sent yet.
    if (attempt > 0) return got ? fail("the engine server is gone") : std::move(got).take_error();
  }
}

}  // namespace qel::codemode
