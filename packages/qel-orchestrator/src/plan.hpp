#pragma once
// The process-wide plan state shared by the plan and dispatch tools, tied
// to the session that last touched it, and the plan tool's body.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "graph.hpp"
#include "kit.hpp"

namespace qel::orchestrator {

struct PlanState {
  PlanNodes nodes;
  std::optional<std::string> session_id;
  // Advanced on every session change and every successful edit; never
  // lowered. Lets a wave that ran without the lock tell that its plan is
  // gone.
  uint64_t generation = 0;

  // Advancing past the largest value throws std::runtime_error("graph
  // generation exhausted").
  void advance_generation();
};

// Exclusive access to the plan state for as long as it lives. Movable.
class PlanLock {
 public:
  PlanState& operator*() const { return *state_; }
  PlanState* operator->() const { return state_; }

 private:
  friend PlanLock lock_plan_state(const json::Value& arguments);
  friend Result<PlanLock> relock_plan_if_unchanged(const json::Value& arguments,
                                                   uint64_t generation);
  PlanLock(std::unique_lock<std::mutex> lock, PlanState* state)
      : lock_(std::move(lock)), state_(state) {}
  std::unique_lock<std::mutex> lock_;
  PlanState* state_;
};

// Locks the state for a call. When the call's session id (trimmed __qel
// sessionId; blank or missing counts as none) differs from the stored one
// (presence included), the state is taken over first: the session id is
// stored, the nodes emptied and the generation advanced.
PlanLock lock_plan_state(const json::Value& arguments);

// Locks the state only when it still belongs to the call's session and
// still has `generation`; otherwise fails with "plan or session changed
// while dispatch was running; stale results discarded". Never changes it.
Result<PlanLock> relock_plan_if_unchanged(const json::Value& arguments, uint64_t generation);

// The plan tool: set, update or show. Holds the lock for the whole call.
sdk::ToolOutcome run_plan_tool(const json::Value& arguments, const sdk::CancelFlag& cancel,
                               const ProgressSink& progress);

}  // namespace qel::orchestrator
