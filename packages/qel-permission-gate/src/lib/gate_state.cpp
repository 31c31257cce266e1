#include "gate_state.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qel::gate {

sdk::RuntimeTriple& gate_host() {
  static sdk::RuntimeTriple triple;
  return triple;
}

std::optional<sdk::RuntimeLink> gate_runtime() {
  auto link = gate_host().link();
  if (!link || link->runtime_action == nullptr || link->free_buffer == nullptr) {
    return std::nullopt;
  }
  return link;
}

std::atomic<bool>& gate_enabled() {
  static std::atomic<bool> enabled{false};
  return enabled;
}

void gate_notice(std::string_view text) {
  std::string line = "[qel-permission-gate] ";
  line += text;
  line += '\n';
  // The line goes out in one write; only a short write sends the rest, and
  // a refused write drops the notice (it must never hold up the host).
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t put = ::write(STDERR_FILENO, at, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    at += put;
    left -= static_cast<size_t>(put);
  }
}

}  // namespace qel::gate
