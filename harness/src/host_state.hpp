#pragma once
// What a Host object holds: its share of the core, the table slots of its
// loads and the libraries it opened (never closed: plug-ins keep
// process-wide state and threads).
#include <memory>
#include <vector>

#include "host_core.hpp"

namespace qel::harness {

struct Host::State {
  std::shared_ptr<detail::HostCore> core;
  std::vector<size_t> slots;
  std::vector<void*> libraries;
};

}  // namespace qel::harness
