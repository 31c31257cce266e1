#include "gate_state.hpp"

#include <unistd.h>

#include <string>

#include "qel/platform/fd.hpp"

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
  // One write carries the whole line (the rest only after a short write);
  // a notice that cannot be written is dropped, never a reason to fail.
  (void)platform::write_all(STDERR_FILENO, line);
}

}  // namespace qel::gate
