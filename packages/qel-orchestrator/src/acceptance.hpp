#pragma once
// Acceptance checks of a wave's successful child runs: a node's expectFile
// must exist and its verify command must exit 0 before dispatch marks the
// node done. Paths and commands are taken in the host process's current
// directory, which the children share.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph.hpp"
#include "spawn.hpp"

namespace qel::orchestrator {

// One node that a wave ran: its child run's outcome and, after the checks,
// the text of the first failed check (absent: accepted or not checked).
struct NodeOutcome {
  std::string id;
  ChildRunOutcome run;
  std::optional<std::string> acceptance_failure;
};

// Checks each successful run in order, one after the other, reading the
// node's checks from `snapshot`; failed runs are left unchecked.
void accept_batch_results(std::vector<NodeOutcome>& outcomes, const PlanNodes& snapshot,
                          const std::atomic<bool>* cancel);

// The first failed check of one node, or none.
std::optional<std::string> check_node_acceptance(const std::optional<std::string>& expect_file,
                                                 const std::optional<std::string>& verify,
                                                 uint64_t timeout_seconds,
                                                 const std::atomic<bool>* cancel);

// At most 2000 bytes of a failed command's output, trimmed, with "…" after
// a cut.
std::string verification_detail(std::string_view text);

}  // namespace qel::orchestrator
