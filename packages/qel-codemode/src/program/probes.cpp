#include "probes.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

// The real build's probes do nothing, and compile without the wire layer.
#ifdef QEL_CODEMODE_ENGINE_PROBES
#include "../wire/frames.hpp"
#include "wire_probes.hpp"
#endif

namespace qel::codemode::program {

#ifdef QEL_CODEMODE_ENGINE_PROBES
namespace {

// What a probe that the filter let through reports as its script's value.
[[noreturn]] void report(const std::string& what) {
  const std::string frame =
      wire::encode_frame(wire::FrameKind::kOutcome, {{"status", "completed"},
                                                     {"result", what},
                                                     {"error", nullptr},
                                                     {"logs", json::Value::array()},
                                                     {"calls", json::Value::array()},
                                                     {"durationMs", 0},
                                                     {"terminate", false},
                                                     {"isError", false}});
  (void)!::write(1, frame.data(), frame.size());
  ::_exit(0);
}

// In a new network namespace: 0 starts a thread in one (which ends at
// once), 1 moves the process itself, 2 joins one by descriptor.
std::string make_namespace(int how) {
  long done = -1;
  if (how == 0) {
    static char stack[65536];
    done = ::clone([](void*) { return 0; }, stack + sizeof stack,
                   CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWNET, nullptr);
  }
  if (how == 1) done = ::unshare(CLONE_NEWNET);
  if (how == 2) done = ::setns(0, CLONE_NEWNET);
  return done >= 0 ? "made a namespace" : "namespace refused without a kill";
}

}  // namespace
#endif

void run_probe(const std::string& code) {
#ifdef QEL_CODEMODE_ENGINE_PROBES
  constexpr std::string_view kPrefix = "//probe:";
  if (!std::string_view(code).starts_with(kPrefix)) return;
  const std::string_view name = std::string_view(code).substr(kPrefix.size());
  if (name.starts_with("wire\n")) run_wire_probe(name.substr(5));
  if (name.starts_with("open")) {
    const int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    report(fd >= 0 ? "opened a file" : "open refused without a kill");
  }
  if (name.starts_with("socket")) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    report(fd >= 0 ? "made a socket" : "socket refused without a kill");
  }
  // Never looks at the interrupt, the cancel or the deadline.
  if (name.starts_with("spin")) {
    for (volatile unsigned long turn = 0;; turn = turn + 1) {
    }
  }
  if (name.starts_with("sleep")) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (name.starts_with("threads")) {
    // Small stacks, so that the address space limit is not what stops them;
    // each waits as the engine's own threads do.
    pthread_attr_t small;
    ::pthread_attr_init(&small);
    ::pthread_attr_setstacksize(&small, 65536);
    int started = 0;
    for (; started < 2000; ++started) {
      pthread_t thread;
      auto wait = [](void*) -> void* {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      };
      if (::pthread_create(&thread, &small, wait, nullptr) != 0) break;
    }
    report("started " + std::to_string(started) + " threads");
  }
  if (name.starts_with("namespace-")) {
    report(make_namespace(name.substr(10) == "clone" ? 0 : name.substr(10) == "unshare" ? 1 : 2));
  }
  if (name.starts_with("kill:")) {
    const int target = std::atoi(std::string(name.substr(5)).c_str());
    report(::kill(target, SIGKILL) == 0 ? "killed" : "kill refused without a kill");
  }
#else
  (void)code;
#endif
}

void add_server_probe_signals(sigset_t& signals) {
#ifdef QEL_CODEMODE_ENGINE_PROBES
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  sigaddset(&signals, SIGRTMIN);
  sigaddset(&signals, SIGRTMIN + 1);
#else
  (void)signals;
#endif
}

void run_server_probe(int signal_number, int value) {
#ifdef QEL_CODEMODE_ENGINE_PROBES
  int fd = -1;
  if (signal_number == SIGUSR1) fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  if (signal_number == SIGUSR2) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) ::close(fd);
  if (signal_number == SIGRTMIN) ::kill(value, SIGKILL);
  if (signal_number == SIGRTMIN + 1) (void)make_namespace(value);
#else
  (void)signal_number;
  (void)value;
#endif
}

}  // namespace qel::codemode::program
