/*
 * Runs the ready nodes of a plan as one wave of child runs. run_dispatch holds the plan lock while
 * it picks the nodes, marks them Running and copies the plan with its generation. run_wave works
 * from that copy in slices, then locks the plan again by generation before the acceptance checks
 * and once more to write back. The Running marks are the shared guard: while one stands, another
 * dispatch is refused, so a wave must not leave its marks behind. Nodes that this wave unblocks
 * wait for the next call.
 */
#include "dispatch.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "acceptance.hpp"
#include "plan.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/plugin_thread.hpp"
#include "qel/sdk/tool_result.hpp"
#include "spawn.hpp"
#include "subagent.hpp"

namespace qel::orchestrator {
namespace {

constexpr uint64_t kDefaultParallel = 4;
constexpr uint64_t kMaxParallel = 16;
constexpr size_t kResultCapBytes = 2000;

// Out-of-range values are clamped, not refused: 0 becomes 1 and 40 becomes 16. The lower bound
// matters to run_wave, where a slice length of 0 would never advance its loop.
uint64_t parallel_argument(const json::Value& arguments) {
  auto given = json::unsigned_member(arguments, "maxParallel");
  if (!given) return kDefaultParallel;
  return std::clamp<uint64_t>(*given, 1, kMaxParallel);
}

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) {
    if (!text.empty()) text += ", ";
    text += id;
  }
  return text;
}

// A stored result: whole up to 2000 bytes, else cut at a character boundary
// with "…" after it.
std::string cut_result(std::string_view text) {
  if (text.size() <= kResultCapBytes) return std::string(text);
  return std::string(cut_at_char_boundary(text, kResultCapBytes)) + "\xE2\x80\xA6";
}

// Rethrowing is the way to reach the text inside an exception_ptr; a fault that is not a
// std::exception gets the fixed text.
std::string fault_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "tool worker panicked";
}

// Runs one slice: a thread per node, each joined in start order. A fault
// inside a thread is that node's outcome; a thread that cannot be started
// is a fault of the call, raised once the started ones have ended.
std::vector<NodeOutcome> run_batch(const std::vector<std::string>& slice, const PlanNodes& snapshot,
                                   const std::atomic<bool>* cancel, const ChildSelection& context) {
  std::vector<NodeOutcome> outcomes;
  outcomes.reserve(slice.size());
  // All outcomes are in place before the first thread starts, because each thread writes through a
  // reference to its element and a vector that grew later could move them.
  for (const std::string& id : slice) {
    outcomes.push_back(NodeOutcome{id, fail("subagent thread panicked"), std::nullopt});
  }
  std::vector<platform::Thread> threads;
  threads.reserve(slice.size());
  std::optional<std::string> start_failure;
  for (NodeOutcome& outcome : outcomes) {
    // The ids were taken from the same nodes that the snapshot copies, so the lookup finds each
    // one and the pointer is used unchecked.
    const PlanNode* node = find_plan_node(snapshot, outcome.id);
    const ChildSelection selection = resolve_child_selection(context, node->provider, node->model);
    ChildRunRequest request{node->task,         node->max_turns, node->timeout_seconds,
                            selection.provider, selection.model, cancel};
    // The outcome already holds the fault's answer, which a fault keeps.
    auto started = sdk::start_plugin_thread(
        sdk::ThreadPolicy::contained, "",
        [&outcome, request = std::move(request)] { outcome.run = run_child(request); });
    if (!started) {
      start_failure = started.error();
      break;
    }
    threads.push_back(std::move(*started));
  }
  // The joins must come before the throw: running threads still write into outcomes, which leaving
  // the function would destroy.
  for (platform::Thread& thread : threads) thread.join();
  if (start_failure) throw std::runtime_error(*start_failure);
  return outcomes;
}

// Writes the wave back into the plan the lock holds.
void apply_outcomes(PlanState& plan, const std::vector<std::string>& ready,
                    const std::vector<NodeOutcome>& outcomes) {
  // A cancelled wave can end with nodes that were never started. With six ready nodes, maxParallel
  // 4 and a cancel during the first slice, the last two have no outcome and return to Pending, so
  // a later dispatch can pick them up.
  for (const std::string& id : ready) {
    const bool ran = std::any_of(outcomes.begin(), outcomes.end(),
                                 [&](const NodeOutcome& outcome) { return outcome.id == id; });
    PlanNode* node = find_plan_node(plan.nodes, id);
    if (!ran && node != nullptr) node->status = NodeStatus::Pending;
  }
  for (const NodeOutcome& outcome : outcomes) {
    PlanNode* node = find_plan_node(plan.nodes, outcome.id);
    if (node == nullptr) continue;
    if (!outcome.run) {
      node->status = NodeStatus::Failed;
      node->result = cut_result(outcome.run.error());
    } else if (outcome.acceptance_failure) {
      node->status = NodeStatus::Failed;
      // The reason goes before the child's own text so that the cut at 2000 bytes removes the end
      // of the output and not the reason.
      node->result = cut_result(*outcome.acceptance_failure + "\n---\n" + *outcome.run);
    } else {
      node->status = NodeStatus::Done;
      node->result = cut_result(*outcome.run);
    }
  }
  // Runs after the loop because it reads the Failed marks set there to skip the nodes that depend
  // on them.
  propagate_skips(plan.nodes);
}

// After a fault of the wave itself, the nodes it marked running would block
// every later edit and dispatch: unless the plan moved on, they fail with
// the fault's text.
void fail_stranded_nodes(const json::Value& arguments, uint64_t generation,
                         const std::vector<std::string>& ready, const std::string& text) {
  auto lock = relock_plan_if_unchanged(arguments, generation);
  if (!lock) return;
  for (const std::string& id : ready) {
    PlanNode* node = find_plan_node((*lock)->nodes, id);
    // A fault can also come after some outcomes were written back; those nodes are no longer
    // Running and keep their status and result.
    if (node == nullptr || node->status != NodeStatus::Running) continue;
    node->status = NodeStatus::Failed;
    node->result = cut_result(text);
  }
  propagate_skips((*lock)->nodes);
}

sdk::ToolOutcome run_wave(const json::Value& arguments, const sdk::CancelFlag& cancel,
                          const ProgressSink& progress, uint64_t max_parallel,
                          const std::vector<std::string>& ready, const PlanNodes& snapshot,
                          uint64_t generation) {
  const ChildSelection context = lookup_execution_context(arguments);
  std::vector<NodeOutcome> outcomes;
  // Ten ready nodes at maxParallel 4 run as slices of 4, 4 and 2. A slice starts after the whole
  // one before it has ended, so its slowest node holds up the next. The cancel flag is read here
  // between slices; within a slice it is passed to each child run.
  for (size_t next = 0; next < ready.size() && !cancel->load();) {
    const size_t length = std::min<size_t>(max_parallel, ready.size() - next);
    std::vector<std::string> slice(ready.begin() + static_cast<std::ptrdiff_t>(next),
                                   ready.begin() + static_cast<std::ptrdiff_t>(next + length));
    next += length;
    progress(sdk::tool_result_json("[dispatch] running " + std::to_string(slice.size()) +
                                   " node(s): " + joined(slice)));
    auto ran = run_batch(slice, snapshot, cancel.get(), context);
    std::move(ran.begin(), ran.end(), std::back_inserter(outcomes));
  }

  // Spares the verify commands when the plan was changed while the children ran. The lock lives
  // just as long as this if statement, so it is released before those commands, which can take
  // long.
  if (auto check = relock_plan_if_unchanged(arguments, generation); !check) {
    return sdk::ToolOutcome::failure(check.error());
  }
  accept_batch_results(outcomes, snapshot, cancel.get());
  // The plan may also have changed during the checks, hence a second comparison. This lock is kept
  // until the answer is rendered, so the text shows the plan as this wave left it.
  auto lock = relock_plan_if_unchanged(arguments, generation);
  if (!lock) return sdk::ToolOutcome::failure(lock.error());
  PlanState& plan = **lock;
  apply_outcomes(plan, ready, outcomes);
  return sdk::ToolOutcome::success(text_result_with_details(
      "dispatched " + std::to_string(outcomes.size()) + " node(s)\n\n" + render_plan(plan.nodes),
      plan_details(plan.nodes)));
}

}  // namespace

// A node without dependencies is ready at once, since all_of is true for an empty list. A failed
// or skipped dependency does not count as done.
std::vector<std::string> ready_nodes(const PlanNodes& nodes) {
  std::vector<std::string> ready;
  for (const PlanNode& node : nodes) {
    if (node.status != NodeStatus::Pending) continue;
    const bool deps_done = std::all_of(node.deps.begin(), node.deps.end(), [&](const auto& dep) {
      const PlanNode* found = find_plan_node(nodes, dep);
      return found != nullptr && found->status == NodeStatus::Done;
    });
    if (deps_done) ready.push_back(node.id);
  }
  return ready;
}

std::vector<std::string> pending_node_ids(const PlanNodes& nodes) {
  std::vector<std::string> pending;
  for (const PlanNode& node : nodes) {
    if (node.status == NodeStatus::Pending) pending.push_back(node.id);
  }
  return pending;
}

sdk::ToolOutcome run_dispatch(const json::Value& arguments, const sdk::CancelFlag& cancel,
                              const ProgressSink& progress) {
  if (cancel->load()) return sdk::ToolOutcome::failure("cancelled");
  const uint64_t max_parallel = parallel_argument(arguments);

  std::vector<std::string> ready;
  PlanNodes snapshot;
  uint64_t generation = 0;
  {
    // The lock ends with this block, before run_wave locks the plan again. Testing for Running
    // nodes and marking new ones under the same lock keeps two calls from starting the same nodes.
    PlanLock lock = lock_plan_state(arguments);
    PlanNodes& nodes = lock->nodes;
    if (std::any_of(nodes.begin(), nodes.end(),
                    [](const PlanNode& node) { return node.status == NodeStatus::Running; })) {
      return sdk::ToolOutcome::failure(
          "dispatch is already running: wait for the current wave to finish");
    }
    if (nodes.empty()) {
      return sdk::ToolOutcome::failure("no plan yet: call plan(action=set, nodes=[...]) first");
    }
    ready = ready_nodes(nodes);
    // Pending nodes with none ready are an error that names them; no pending nodes at all means
    // the plan has run its course, which is a success.
    if (ready.empty()) {
      const auto pending = pending_node_ids(nodes);
      if (!pending.empty()) {
        return sdk::ToolOutcome::failure(
            "no progress: no pending node is ready (blocked by unmet dependencies): " +
            joined(pending));
      }
      return sdk::ToolOutcome::success(text_result_with_details(
          "nothing left to dispatch\n\n" + render_plan(nodes), plan_details(nodes)));
    }
    for (const std::string& id : ready) find_plan_node(nodes, id)->status = NodeStatus::Running;
    // Copied after the marking, so the statuses in the snapshot are already out of date once the
    // wave ends; the wave reads tasks, limits and checks from it, not statuses.
    snapshot = nodes;
    generation = lock->generation;
  }

  try {
    return run_wave(arguments, cancel, progress, max_parallel, ready, snapshot, generation);
  } catch (...) {
    const std::exception_ptr fault = std::current_exception();
    // Unwinding has already destroyed the locks run_wave held, so the plan can be locked again
    // here. The fault then goes on to the caller.
    fail_stranded_nodes(arguments, generation, ready, fault_text(fault));
    std::rethrow_exception(fault);
  }
}

}  // namespace qel::orchestrator
