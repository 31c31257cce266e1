/*
 * Holds one plan for the whole process behind a mutex and carries out the plan tool's edits on it.
 * Access goes through a PlanLock, which carries the held mutex and the state pointer together. An
 * edit is built apart from the stored nodes and moved in only once it has passed validation, so a
 * rejected edit leaves the nodes as they were. The generation number covers work done without the
 * lock: a caller notes it, lets go, and relocks with the noted value, which fails if an edit or a
 * session change came between.
 */
#include "plan.hpp"

#include <limits>
#include <stdexcept>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"

namespace qel::orchestrator {

namespace {

struct SharedPlan {
  std::mutex lock;
  PlanState state;
};

SharedPlan& shared_plan() {
  // Never destroyed: worker threads may still use it while the process exits.
  static auto* plan = new SharedPlan();
  return *plan;
}

bool any_running(const PlanNodes& nodes) {
  for (const auto& node : nodes) {
    if (node.status == NodeStatus::Running) return true;
  }
  return false;
}

// An array of ids, each trimmed; `message` when an element is not a
// non-blank string.
Result<std::vector<std::string>> trimmed_ids(const json::Value& array, const char* message) {
  // One bad element rejects the whole array, so callers never act on part of a list.
  std::vector<std::string> ids;
  for (const auto& element : array) {
    auto id = trimmed_nonblank(&element);
    if (!id) return fail(message);
    ids.push_back(std::move(*id));
  }
  return ids;
}

Status add_nodes(PlanNodes& nodes, const json::Value* added) {
  if (added == nullptr) return ok_status();
  if (!added->is_array()) return fail("`addNodes` must be an array");
  for (const auto& element : *added) {
    auto node = parse_plan_node(element);
    if (!node) return std::move(node).take_error();
    // The search covers nodes pushed earlier in this loop too, so an id given twice in one call
    // fails at its second entry. Deps are not checked yet, which lets a node name one that comes
    // later in the array.
    if (find_plan_node(nodes, node->id) != nullptr) {
      return fail("node " + backticked(node->id) + " already exists");
    }
    nodes.push_back(std::move(*node));
  }
  return ok_status();
}

Status remove_ids(PlanNodes& nodes, const json::Value* removed) {
  if (removed == nullptr) return ok_status();
  if (!removed->is_array()) return fail("`removeIds` must be an array");
  auto ids = trimmed_ids(*removed, "`removeIds` must contain non-empty strings");
  if (!ids) return std::move(ids).take_error();
  for (const auto& id : *ids) {
    // An id that matches nothing is passed over without error. Other nodes keep their deps on a
    // removed id, so the same update must rewire or remove them or the final validation refuses
    // it.
    std::erase_if(nodes, [&](const PlanNode& node) { return node.id == id; });
  }
  return ok_status();
}

Status set_deps(PlanNodes& nodes, const json::Value* entries) {
  if (entries == nullptr) return ok_status();
  if (!entries->is_array()) return fail("`setDeps` must be an array");
  for (const auto& entry : *entries) {
    const std::string* id = json::string_member(entry, "id");
    if (id == nullptr) return fail("each `setDeps` entry needs an `id`");
    const json::Value* deps = json::array_member(entry, "deps");
    if (deps == nullptr) return fail("each `setDeps` entry needs a `deps` array");
    auto list = trimmed_ids(*deps, "`deps` must contain non-empty strings");
    if (!list) return std::move(list).take_error();
    // Repeats are dropped and first-seen order is kept: ["b", "a", "b"] becomes b, a.
    std::vector<std::string> unique;
    for (auto& dep : *list) {
      if (std::find(unique.begin(), unique.end(), dep) == unique.end()) {
        unique.push_back(std::move(dep));
      }
    }
    const std::string& name = *id;
    PlanNode* node = find_plan_node(nodes, name);
    if (node == nullptr) return fail("node " + backticked(name) + " not found");
    // The new list replaces the old one whole, so an empty `deps` array clears the node's
    // dependencies.
    node->deps = std::move(unique);
  }
  return ok_status();
}

Status reset_nodes(PlanNodes& nodes, const json::Value* reset) {
  if (reset == nullptr) return ok_status();
  if (!reset->is_array()) return fail("`reset` must be an array");
  for (const auto& element : *reset) {
    auto id = trimmed_nonblank(&element);
    if (!id) return fail("`reset` must contain non-empty strings");
    PlanNode* node = find_plan_node(nodes, *id);
    if (node == nullptr) return fail("node " + backticked(*id) + " not found");
    // Only the named node returns to pending. Nodes that were skipped because of it stay skipped
    // unless they are listed as well.
    node->status = NodeStatus::Pending;
    node->result.reset();
  }
  return ok_status();
}

// Works on a copy, so an error in a later group also undoes the earlier ones. Adding runs before
// removing, so replacing a node under the same id in one update fails with "already exists";
// setting deps runs after both and can point at nodes just added.
Result<PlanNodes> updated_plan(const PlanNodes& current, const json::Value& arguments) {
  PlanNodes copy = current;
  // The edit groups apply in this fixed order; the first error ends them.
  using Edit = Status (*)(PlanNodes&, const json::Value*);
  const std::pair<Edit, const char*> edits[] = {{add_nodes, "addNodes"},
                                                {remove_ids, "removeIds"},
                                                {set_deps, "setDeps"},
                                                {reset_nodes, "reset"}};
  for (const auto& [edit, key] : edits) {
    // An absent key arrives as null, which each edit function takes as nothing to do.
    if (auto applied = edit(copy, json::find_member(arguments, key)); !applied) {
      return std::move(applied).take_error();
    }
  }
  // Validation waits for all groups because the steps between may be invalid: removing "a" leaves
  // "b" depending on it until `setDeps` changes "b".
  if (auto valid = validate_plan(copy); !valid) return std::move(valid).take_error();
  return copy;
}

}  // namespace

void PlanState::advance_generation() {
  // Tested before the increment, since wrapping to 0 would let an old generation number match
  // again.
  if (generation == std::numeric_limits<uint64_t>::max()) {
    throw std::runtime_error("graph generation exhausted");
  }
  ++generation;
}

PlanLock lock_plan_state(const json::Value& arguments) {
  SharedPlan& plan = shared_plan();
  std::unique_lock lock(plan.lock);
  auto session = invocation_session_id(arguments);
  // Two calls without a session id compare equal and share the plan, while none against "s1"
  // counts as a change.
  if (session != plan.state.session_id) {
    plan.state.session_id = std::move(session);
    plan.state.nodes.clear();
    // The session id alone would not expose a switch from A to B and back to A. The generation has
    // moved on twice by then, so work begun under the first A is still refused.
    plan.state.advance_generation();
  }
  return PlanLock(std::move(lock), &plan.state);
}

Result<PlanLock> relock_plan_if_unchanged(const json::Value& arguments, uint64_t generation) {
  SharedPlan& plan = shared_plan();
  std::unique_lock lock(plan.lock);
  // A foreign session is refused here rather than taking the state over, because the caller brings
  // results for a plan that must still exist.
  if (invocation_session_id(arguments) != plan.state.session_id ||
      plan.state.generation != generation) {
    return fail("plan or session changed while dispatch was running; stale results discarded");
  }
  return PlanLock(std::move(lock), &plan.state);
}

sdk::ToolOutcome run_plan_tool(const json::Value& arguments, const sdk::CancelFlag& cancel,
                               const ProgressSink&) {
  // Checked before the lock is taken, so a call already cancelled cannot take over the state and
  // empty another session's plan.
  if (cancel->load()) return sdk::ToolOutcome::failure("cancelled");
  const std::string action = json::string_member_or(arguments, "action", "show");

  PlanLock plan = lock_plan_state(arguments);
  const bool edits = action == "set" || action == "update";
  // A running node belongs to a wave that works without the lock, so its nodes must not be
  // replaced under it. "show" is still answered meanwhile.
  if (edits && any_running(plan->nodes)) {
    return sdk::ToolOutcome::failure(
        "dispatch is running: wait for the wave to finish before editing the plan");
  }
  if (action == "set") {
    const json::Value* nodes = json::find_member(arguments, "nodes");
    if (nodes == nullptr) return sdk::ToolOutcome::failure("`nodes` is required for action=set");
    auto built = build_plan(*nodes);
    if (!built) return sdk::ToolOutcome::failure(built.error());
    plan->nodes = std::move(*built);
  } else if (action == "update") {
    auto updated = updated_plan(plan->nodes, arguments);
    if (!updated) return sdk::ToolOutcome::failure(updated.error());
    plan->nodes = std::move(*updated);
  } else if (action != "show") {
    return sdk::ToolOutcome::failure("unknown plan action " + backticked(action) +
                                     " (expected set, update, show)");
  }
  std::string result =
      text_result_with_details(render_plan(plan->nodes), plan_details(plan->nodes));
  // Showing the plan leaves the generation alone; advancing it would make a wave in progress lose
  // its results merely because someone looked.
  if (edits) plan->advance_generation();
  return sdk::ToolOutcome::success(std::move(result));
}

}  // namespace qel::orchestrator
