#include "engine_server.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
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

// What the signal handler leaves for the loop. The signals are blocked but
// in the loop's wait (ppoll's mask), so the handler runs only there, never
// beside the loop's own reading of these.
struct SignalProbe {
  int signal_number;
  int value;
};
constexpr int kMaxProbes = 8;
volatile sig_atomic_t child_ended = 0;
SignalProbe probes[kMaxProbes];
volatile sig_atomic_t probe_count = 0;

void on_signal(int signal_number, siginfo_t* info, void*) {
  if (signal_number == SIGCHLD) {
    child_ended = 1;
  } else if (probe_count < kMaxProbes) {
    probes[probe_count] = {signal_number, info->si_value.sival_int};
    probe_count = probe_count + 1;
  }
}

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
    sigemptyset(&watched_);
    sigaddset(&watched_, SIGCHLD);
    add_server_probe_signals(watched_);
    sigprocmask(SIG_BLOCK, &watched_, &mask_before_);
    wait_mask_ = mask_before_;
    struct sigaction handler {};
    handler.sa_sigaction = on_signal;
    handler.sa_flags = SA_SIGINFO | SA_NOCLDSTOP;
    handler.sa_mask = watched_;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      if (sigismember(&watched_, signal_number) != 1) continue;
      sigdelset(&wait_mask_, signal_number);
      if (::sigaction(signal_number, &handler, nullptr) != 0) watching_ = false;
    }
  }

  // The loop; returns in the spare's process only, with the error the run
  // must end with when the spare could not be made as a run's engine is.
  Status serve(char* marker) {
    if (!watching_) ::_exit(6);
    marker_ = marker;
    // The first spare is made before the filter, so that the host's first
    // run does not wait for the filter to be compiled.
    if (make_spare()) return spare_start_;
    if (!lock_down_server()) end_all();
    for (;;) {
      if (!spare_ && make_spare()) return spare_start_;
      watch_.clear();
      watch_.push_back({kControl, POLLIN, 0});
      for (const Run& run : runs_) {
        if (run.status && run.given) watch_.push_back({run.status.get(), POLLIN, 0});
      }
      const int ready = ::ppoll(watch_.data(), watch_.size(), nullptr, &wait_mask_);
      if (ready < 0 && errno != EINTR) end_all();
      run_probes();
      if (ready > 0) {
        for (size_t i = 1; i < watch_.size(); ++i) {
          if (watch_[i].revents != 0) on_status(watch_[i].fd);
        }
      }
      if (child_ended != 0) reap();
      if (ready > 0 && watch_[0].revents != 0 && on_control()) return spare_start_;
    }
  }

 private:
  void run_probes() {
    for (int i = 0; i < probe_count; ++i) {
      run_server_probe(probes[i].signal_number, probes[i].value);
    }
    probe_count = 0;
  }

  // A kill, or the worker letting go: either ends the run's process.
  void on_status(int fd) {
    for (Run& run : runs_) {
      if (run.status.get() != fd) continue;
      char asked = 0;
      const ssize_t got = ::read(fd, &asked, 1);
      if (got < 0 && errno == EINTR) return;
      if (run.handle) platform::kill_copy(run.handle.get());
      if (got <= 0) run.status.reset();
      return;
    }
  }

  void reap() {
    child_ended = 0;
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
  // ends, or none if no spare could be made. True in a new spare's process.
  bool on_control() {
    std::vector<UniqueFd> unexpected;
    char asked[8];
    auto got = platform::receive_with_fds(kControl, asked, unexpected);
    unexpected.clear();
    if (!got) return false;
    if (*got == 0) end_all();
    // A spare that died while waiting is not handed out.
    reap();
    if (!spare_ && make_spare()) return true;
    if (!spare_) {
      (void)platform::send_with_fds(kControl, std::string_view("-", 1), {});
      return false;
    }
    const platform::NativeFd given[wire::kRunDescriptors] = {spare_->channel.get(),
                                                             spare_->status.get()};
    if (!platform::send_with_fds(kControl, std::string_view("+", 1), given)) return false;
    for (Run& run : runs_) {
      if (run.process == spare_->process) run.given = true;
    }
    spare_.reset();
    return false;
  }

  // Forks the next spare; true in the spare's process, which then holds
  // its channel end as 0 and 1 and nothing else. Where the kernel gives no
  // handle with the copy, the spare is one that the server cannot end: it
  // runs no script, only answers its run with why, and ends by itself.
  bool make_spare() {
    auto channel = platform::socket_pair(platform::SocketKind::kStream);
    auto status = platform::socket_pair(platform::SocketKind::kMessages);
    if (!channel || !status) return false;
    for (const UniqueFd* fd : {&channel->first, &channel->second, &status->first, &status->second})
      note(*fd);
    const pid_t server = ::getpid();
    // The spare shows its marker from its first instant, so that it is
    // never taken for a run's engine.
    std::memcpy(marker_, "spare", 5);
    Result<platform::Copy> copy = platform::fork_copy();
    spare_start_ = ok_status();
    if (!copy) {
      spare_start_ = fail("the engine server cannot start an engine process", copy.error());
      copy = platform::fork_copy_without_handle();
    }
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
    note(copy->handle);
    runs_.push_back({process, std::move(copy->handle), std::move(status->second), false});
    spare_.emplace(Spare{process, std::move(channel->first), std::move(status->first)});
    return false;
  }

  void note(const UniqueFd& fd) { highest_ = std::max(highest_, fd.get()); }

  // In the run's process: drops everything of the server's.
  void become_run(UniqueFd channel, pid_t server) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != server) ::_exit(7);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      if (sigismember(&watched_, signal_number) == 1) ::sigaction(signal_number, &plain, nullptr);
    }
    sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
    for (Run& run : runs_) {
      run.handle.release();
      run.status.release();
    }
    runs_.clear();
    if (::dup2(channel.get(), 0) < 0 || ::dup2(channel.get(), 1) < 0) ::_exit(7);
    channel.release();
    // Without close_range (before 5.9, or in a sandbox), one by one: the
    // server opened every descriptor above its standard streams itself, so
    // none lies above the highest it noted.
    if (::syscall(SYS_close_range, 2u, ~0u, 0u) != 0) {
      for (int fd = 2; fd <= highest_; ++fd) ::close(fd);
    }
  }

  // The host is gone (or the server cannot go on): no run outlives it.
  [[noreturn]] void end_all() {
    for (const Run& run : runs_) {
      if (run.handle) platform::kill_copy(run.handle.get());
    }
    ::_exit(0);
  }

  sigset_t watched_;
  sigset_t mask_before_;
  sigset_t wait_mask_;
  bool watching_ = true;
  int highest_ = 2;
  Status spare_start_ = ok_status();
  std::vector<Run> runs_;
  std::optional<Spare> spare_;
  std::vector<pollfd> watch_;
  char* marker_ = nullptr;
};

}  // namespace

Status serve_runs(char* marker) {
  static auto* server = new Server();  // lives on in each run's process
  return server->serve(marker);
}

}  // namespace qel::codemode::program
