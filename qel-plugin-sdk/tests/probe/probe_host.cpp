/*
 * Creates the probe's one shared host state on first use and never destroys it.
 */
#include "probe.hpp"
#include "qel/json/value.hpp"

namespace qel::probe {

ProbeHost& probe_host() {
  static auto* host = new ProbeHost;
  return *host;
}

// Absent text becomes null, so it stays distinct from empty text.
json::Value or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace qel::probe
