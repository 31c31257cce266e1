#pragma once
// The execution graph: nodes read from tool arguments, validation as an
// acyclic graph, its text and JSON forms, and skip propagation. Nothing here
// locks or touches the host; callers hold the plan state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/json/fwd.hpp"
#include "qel/result.hpp"

namespace qel::orchestrator {

enum class NodeStatus : uint8_t { Pending = 0, Running = 1, Done = 2, Failed = 3, Skipped = 4 };

// "pending", "running", "done", "failed", "skipped".
std::string_view status_name(NodeStatus status);
// ' ', '~', 'x', '!', '-'.
char status_glyph(NodeStatus status);

inline constexpr size_t kMaxTaskBytes = 20000;

struct PlanNode {
  std::string id;                 // trimmed, never empty, unique in a plan
  std::string task;               // trimmed, never empty, at most kMaxTaskBytes
  std::vector<std::string> deps;  // trimmed, non-empty, no repeats, in first-seen order
  std::optional<std::string> role;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> expect_file;  // JSON key "expectFile"
  std::optional<std::string> verify;
  std::optional<std::string> result;  // written by dispatch; cleared by reset
  uint64_t max_turns = 8;             // 1..32
  uint64_t timeout_seconds = 300;     // 10..1800
  NodeStatus status = NodeStatus::Pending;
};

using PlanNodes = std::vector<PlanNode>;

// One node from its JSON object: pending, no result. Unknown keys (a given
// "status" or "result" included) are ignored.
Result<PlanNode> parse_plan_node(const json::Value& value);
// A whole non-empty node list, validated.
Result<PlanNodes> build_plan(const json::Value& value);
// Duplicate ids, then unknown deps, then cycles; the first problem found.
Status validate_plan(const PlanNodes& nodes);

// "plan is empty", or the "{done}/{total} done" header and one line per node.
std::string render_plan(const PlanNodes& nodes);
// {"nodes":[plan_node_json...]}.
json::Value plan_details(const PlanNodes& nodes);
// The node's twelve keys; absent texts are null.
json::Value plan_node_json(const PlanNode& node);

// The first node whose id equals `id` byte for byte; null when none.
PlanNode* find_plan_node(PlanNodes& nodes, std::string_view id);
const PlanNode* find_plan_node(const PlanNodes& nodes, std::string_view id);

// Pending nodes behind a failed or skipped dep become skipped, until nothing
// changes. Other states are left alone.
void propagate_skips(PlanNodes& nodes);

}  // namespace qel::orchestrator
