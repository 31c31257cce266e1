#include "probes.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

// The real build's probes do nothing, and compile without the wire layer.
#ifdef QEL_CODEMODE_ENGINE_PROBES
#include "../wire/frames.hpp"
#endif

namespace qel::codemode::program {

#ifdef QEL_CODEMODE_ENGINE_PROBES
namespace {

// What a probe that the filter let through reports as its script's value.
[[noreturn]] void report(std::string_view what) {
  const std::string frame = wire::encode_frame(
      json::Value{{"outcome", {{"status", "completed"}, {"result", what}, {"error", nullptr}}}});
  (void)!::write(1, frame.data(), frame.size());
  ::_exit(0);
}

}  // namespace
#endif

void run_probe(const std::string& code) {
#ifdef QEL_CODEMODE_ENGINE_PROBES
  constexpr std::string_view kPrefix = "//probe:";
  if (!std::string_view(code).starts_with(kPrefix)) return;
  const std::string_view name = std::string_view(code).substr(kPrefix.size());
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
#else
  (void)code;
#endif
}

void add_server_probe_signals(sigset_t& signals) {
#ifdef QEL_CODEMODE_ENGINE_PROBES
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
#else
  (void)signals;
#endif
}

void run_server_probe(int signal_number) {
#ifdef QEL_CODEMODE_ENGINE_PROBES
  int fd = -1;
  if (signal_number == SIGUSR1) fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  if (signal_number == SIGUSR2) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) ::close(fd);
#else
  (void)signal_number;
#endif
}

}  // namespace qel::codemode::program
