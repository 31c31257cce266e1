#pragma once
// One host's table from action code to the live service that answers it.
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "qel/harness/host.hpp"

namespace qel::harness::detail {

class ServiceTable {
 public:
  // Makes one instance of every built-in module, then of the options' own
  // modules; a later module takes over the codes of an earlier one.
  ServiceTable(const HostOptions& options, SessionBranches& sessions);

  // The answer of the module that owns the code; none when no module does.
  std::optional<ActionReply> serve(const ActionCall& call) const;

 private:
  std::vector<std::unique_ptr<ActionService>> instances_;
  std::map<uint32_t, ActionService*> by_code_;
};

}  // namespace qel::harness::detail
