#include "engine_server_link.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_program.hpp"
#include "per_process.hpp"
#include "qel/platform/fd_passing.hpp"
#include "qel/platform/process.hpp"
#include "wire/server_protocol.hpp"

namespace qel::codemode {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a worker waiting for the server looks at its cancel flag.
constexpr milliseconds kServerLookEvery{10};

// One engine server. The workers waiting for an answer take turns only to
// receive one that is there.
struct Server {
  platform::Child job;
  std::mutex receiving;
};

// This process's server. The lock guards the fields, and is never held
// while a worker waits for the server or starts one.
struct Servers {
  std::mutex lock;
  std::shared_ptr<Server> current;
  bool starting = false;
  // Answers asked for by workers that stopped waiting: the next workers
  // take those instead of asking again, so that they do not pile up.
  int owed = 0;
};

Servers& servers() {
  // Never destroyed: a destructor at exit could run after the platform
  // layer's own state is gone, and the job ends with the host anyway.
  static auto* made = new PerProcess<Servers>();
  return made->get();
}

bool stopped(Clock::time_point until, const sdk::CancelFlag& cancel) {
  return (cancel && cancel->load()) || Clock::now() >= until;
}

Result<std::shared_ptr<Server>> start_server() {
  auto program = engine_program();
  if (!program) return fail("cannot make the engine program's memory file: " + program.error());
  platform::Command command;
  command.program = (*program)->path();
  command.args = {"serve"};
  command.clear_environment = true;
  command.stdin_from = platform::StdinFrom::kSocket;
  command.stdout_to = platform::OutputTo::kNullDevice;
  command.stderr_to = platform::OutputTo::kNullDevice;
  auto job = platform::start(command);
  if (!job) return fail("cannot start the engine server: " + job.error());
  auto server = std::make_shared<Server>();
  server->job = std::move(*job);
  return server;
}

// The current server, started when there is none; none when the wait for
// another worker's start was stopped.
Result<std::shared_ptr<Server>> current_server(Clock::time_point until,
                                               const sdk::CancelFlag& cancel) {
  Servers& all = servers();
  for (;;) {
    {
      std::lock_guard guard(all.lock);
      if (all.current) return all.current;
      if (!all.starting) {
        all.starting = true;
        break;
      }
    }
    if (stopped(until, cancel)) return std::shared_ptr<Server>();
    std::this_thread::sleep_for(milliseconds(1));
  }
  auto started = start_server();
  std::lock_guard guard(all.lock);
  all.starting = false;
  if (!started) return std::move(started).take_error();
  all.current = *started;
  all.owed = 0;
  return *started;
}

// A server that failed an exchange is not used again; the last worker
// that holds it lets go of its job, which ends what is left of it.
void retire(const std::shared_ptr<Server>& server) {
  Servers& all = servers();
  std::lock_guard guard(all.lock);
  if (all.current == server) {
    all.current.reset();
    all.owed = 0;
  }
}

// How one exchange with a server ended.
enum class Answer { kRun, kRefused, kGone, kStopped };

Answer ask(const std::shared_ptr<Server>& server, Clock::time_point until,
           const sdk::CancelFlag& cancel, std::vector<platform::UniqueFd>& given) {
  Servers& all = servers();
  const platform::NativeFd control = server->job.stdin_pipe().get();
  bool owed = false;
  {
    std::lock_guard guard(all.lock);
    if (all.current == server && all.owed > 0) {
      --all.owed;
      owed = true;
    }
  }
  if (!owed && !platform::send_with_fds(control, std::string_view("?", 1), {})) {
    return Answer::kGone;
  }
  for (;;) {
    if (stopped(until, cancel)) {
      std::lock_guard guard(all.lock);
      if (all.current == server) ++all.owed;
      return Answer::kStopped;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    auto ready =
        platform::wait_readable(control, std::clamp(left, milliseconds(1), kServerLookEvery));
    if (!ready) return Answer::kGone;
    if (!*ready) continue;
    char answer[8];
    Result<size_t> got = size_t{0};
    {
      std::lock_guard turn(server->receiving);
      // Another worker may have taken the answer that woke this one.
      auto still = platform::wait_readable(control, milliseconds(0));
      if (!still) return Answer::kGone;
      if (!*still) continue;
      got = platform::receive_with_fds(control, answer, given);
    }
    if (got && *got == 1 && given.size() == wire::kRunDescriptors) return Answer::kRun;
    if (got && *got == 1) return Answer::kRefused;
    return Answer::kGone;
  }
}

}  // namespace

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
  if (got && *got == sizeof code) {
    end_.emplace(std::optional<int>(code));
  } else {
    end_.emplace(fail("the engine server is gone"));
  }
  return *end_;
}

void EngineRun::kill() noexcept {
  if (!status_ || end_) return;
  if (platform::write_all(status_.get(), std::string_view(&wire::kKill, 1))) {
    (void)wait_for(milliseconds(1000));
  }
}

void EngineRun::send_kill() noexcept {
  if (status_ && !end_) (void)platform::write_all(status_.get(), std::string_view(&wire::kKill, 1));
}

void EngineRun::close() noexcept {
  channel_.reset();
  status_.reset();
}

Result<std::optional<EngineRun>> start_engine_run(Clock::time_point until,
                                                  const sdk::CancelFlag& cancel) {
  for (int attempt = 0;; ++attempt) {
    auto server = current_server(until, cancel);
    if (!server) return std::move(server).take_error();
    if (!*server) return std::optional<EngineRun>();
    std::vector<platform::UniqueFd> given;
    switch (ask(*server, until, cancel, given)) {
      case Answer::kRun:
        return std::optional<EngineRun>(EngineRun(std::move(given[0]), std::move(given[1])));
      case Answer::kRefused:
        return fail("the engine server could not start an engine process");
      case Answer::kStopped:
        return std::optional<EngineRun>();
      case Answer::kGone:
        retire(*server);
        // A server that is gone is started again once: no script was sent yet.
        if (attempt > 0) return fail("the engine server is gone");
        break;
    }
  }
}

}  // namespace qel::codemode
