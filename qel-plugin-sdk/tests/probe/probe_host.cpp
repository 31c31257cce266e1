#include "probe.hpp"

namespace qel::probe {

ProbeHost& probe_host() {
  static auto* host = new ProbeHost;
  return *host;
}

}  // namespace qel::probe
