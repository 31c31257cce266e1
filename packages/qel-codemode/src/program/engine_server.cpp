#include "engine_server.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "lockdown.hpp"
#include "probes.hpp"
#include "qel/platform/fd_passing.hpp"
#include "qel/platform/forked.hpp"
#include "wire/server_protocol.hpp"

namespace qel::codemode::program {

namespace {

using platform::UniqueFd;

constexpr int kControl = 0;

struct Run {
  pid_t process = 0;
  UniqueFd handle;     // the only way the server can end the process
  UniqueFd status;     // empty once the worker let go of the run
  bool given = false;  // the spare's is watched only once a worker has it
};

// The waiting spare's worker ends, until a worker asks for them.
struct Spare {
  pid_t process = 0;
  UniqueFd channel;
  UniqueFd status;
};

class Server {
 public:
  Server() {
    sigemptyset(&child_ended_);
    sigaddset(&child_ended_, SIGCHLD);
    add_server_probe_signals(child_ended_);
    sigprocmask(SIG_BLOCK, &child_ended_, &mask_before_);
    children_.reset(::signalfd(-1, &child_ended_, SFD_CLOEXEC | SFD_NONBLOCK));
  }

  // The loop; returns in the spare's process only.
  void serve(char* marker) {
    if (!children_) ::_exit(6);
    marker_ = marker;
    // The first spare is made before the filter, so that the host's first
    // run does not wait for the filter to be compiled.
    if (make_spare()) return;
    if (!lock_down_server()) end_all();
    for (;;) {
      if (!spare_ && make_spare()) return;
      watch_.clear();
      watch_.push_back({kControl, POLLIN, 0});
      watch_.push_back({children_.get(), POLLIN, 0});
      for (const Run& run : runs_) {
        if (run.status && run.given) watch_.push_back({run.status.get(), POLLIN, 0});
      }
      if (::poll(watch_.data(), watch_.size(), -1) < 0) {
        if (errno == EINTR) continue;
        end_all();
      }
      for (size_t i = 2; i < watch_.size(); ++i) {
        if (watch_[i].revents != 0) on_status(watch_[i].fd);
      }
      if (watch_[1].revents != 0) reap();
      if (watch_[0].revents != 0) on_control();
    }
  }

 private:
  // A kill, or the worker letting go: either ends the run's process.
  void on_status(int fd) {
    for (Run& run : runs_) {
      if (run.status.get() != fd) continue;
      char asked = 0;
      const ssize_t got = ::read(fd, &asked, 1);
      if (got < 0 && errno == EINTR) return;
      platform::kill_copy(run.handle.get());
      if (got <= 0) run.status.reset();
      return;
    }
  }

  void reap() {
    signalfd_siginfo info;
    while (::read(children_.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo != SIGCHLD)
        run_server_probe(static_cast<int>(info.ssi_signo), info.ssi_int);
    }
    for (const platform::EndedCopy& ended : platform::reap_ended_copies()) {
      for (auto run = runs_.begin(); run != runs_.end(); ++run) {
        if (run->process != ended.process) continue;
        if (spare_ && spare_->process == ended.process) spare_.reset();
        if (run->status && run->given) {
          const int code = ended.exit_code;
          (void)platform::send_with_fds(
              run->status.get(),
              std::string_view(reinterpret_cast<const char*>(&code), sizeof code), {});
        }
        runs_.erase(run);
        break;
      }
    }
  }

  // A worker asks for an engine process: it gets the waiting spare's
  // ends, or none if no spare could be made.
  void on_control() {
    std::vector<UniqueFd> unexpected;
    char asked[8];
    auto got = platform::receive_with_fds(kControl, asked, unexpected);
    if (!got) return;
    if (*got == 0) end_all();
    // A spare that died while waiting is not handed out.
    reap();
    if (!spare_ && make_spare()) return;
    if (!spare_) {
      (void)platform::send_with_fds(kControl, std::string_view("-", 1), {});
      return;
    }
    const platform::NativeFd given[wire::kRunDescriptors] = {spare_->channel.get(),
                                                             spare_->status.get()};
    if (!platform::send_with_fds(kControl, std::string_view("+", 1), given)) return;
    for (Run& run : runs_) {
      if (run.process == spare_->process) run.given = true;
    }
    spare_.reset();
  }

  // Forks the next spare; true in the spare's process, which then holds
  // its channel end as 0 and 1 and nothing else.
  bool make_spare() {
    auto channel = platform::socket_pair(platform::SocketKind::kStream);
    auto status = platform::socket_pair(platform::SocketKind::kMessages);
    if (!channel || !status) return false;
    const pid_t server = ::getpid();
    // The spare shows its marker from its first instant, so that it is
    // never taken for a run's engine.
    std::memcpy(marker_, "spare", 5);
    Result<platform::Copy> copy = platform::fork_copy();
    const int process = copy ? copy->process : -1;
    if (process == 0) {
      channel->first.release();
      status->first.release();
      status->second.release();
      become_run(std::move(channel->second), server);
      return true;
    }
    std::memcpy(marker_, "serve", 5);
    if (process < 0) return false;
    runs_.push_back({process, std::move(copy->handle), std::move(status->second), false});
    spare_.emplace(Spare{process, std::move(channel->first), std::move(status->first)});
    return false;
  }

  // In the run's process: drops everything of the server's.
  void become_run(UniqueFd channel, pid_t server) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != server) ::_exit(7);
    sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
    for (Run& run : runs_) {
      run.handle.release();
      run.status.release();
    }
    runs_.clear();
    children_.release();
    if (::dup2(channel.get(), 0) < 0 || ::dup2(channel.get(), 1) < 0) ::_exit(7);
    channel.release();
    if (::syscall(SYS_close_range, 2u, ~0u, 0u) != 0) ::_exit(7);
  }

  // The host is gone (or the server cannot go on): no run outlives it.
  [[noreturn]] void end_all() {
    for (const Run& run : runs_) platform::kill_copy(run.handle.get());
    ::_exit(0);
  }

  sigset_t child_ended_;
  sigset_t mask_before_;
  UniqueFd children_;
  std::vector<Run> runs_;
  std::optional<Spare> spare_;
  std::vector<pollfd> watch_;
  char* marker_ = nullptr;
};

}  // namespace

void serve_runs(char* marker) {
  static auto* server = new Server();  // lives on in each run's process
  server->serve(marker);
}

}  // namespace qel::codemode::program
