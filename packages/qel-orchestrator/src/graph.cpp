/*
 * Turns the JSON form of a plan into checked nodes, then renders, searches and updates them.
 * build_plan parses the elements in order and stops at the first error; validate_plan follows with
 * the rules that need the whole list, namely unique ids, known dependencies and no cycle. Later
 * code relies on those rules when it looks nodes up by id. Once nodes have failed, propagate_skips
 * carries the effect on to their dependants. Nodes stay in input order throughout.
 */
#include "graph.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kit.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"

namespace qel::orchestrator {

namespace {

// The elements of an array of non-blank strings, trimmed, first occurrence
// kept; none when an element is not such a string.
std::optional<std::vector<std::string>> trimmed_unique_strings(const json::Value& array) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& element : array) {
    auto text = trimmed_nonblank(&element);
    if (!text) return std::nullopt;
    // The set takes a copy, so the text can still be moved into the list. The input "a", " a ",
    // "b" gives a and b.
    if (seen.insert(*text).second) out.push_back(std::move(*text));
  }
  return out;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

namespace {

struct StatusText {
  std::string_view name;
  char glyph;
};

// Indexed by the status's byte value.
constexpr StatusText kStatusTexts[] = {
    {"pending", ' '}, {"running", '~'}, {"done", 'x'}, {"failed", '!'}, {"skipped", '-'}};

}  // namespace

// The index is not range-checked: a new NodeStatus value needs its entry in kStatusTexts at the
// matching position.
std::string_view status_name(NodeStatus status) {
  return kStatusTexts[static_cast<uint8_t>(status)].name;
}

char status_glyph(NodeStatus status) {
  return kStatusTexts[static_cast<uint8_t>(status)].glyph;
}

// The id is read first because the later errors name the node by it. A status or result in the
// input is not read, so a parsed node starts with the defaults of PlanNode.
Result<PlanNode> parse_plan_node(const json::Value& value) {
  PlanNode node;
  auto id = trimmed_nonblank(json::find_member(value, "id"));
  if (!id) return fail("every node needs a non-empty `id`");
  node.id = std::move(*id);

  auto task = trimmed_nonblank(json::find_member(value, "task"));
  if (!task) return fail("node " + backticked(node.id) + " needs a non-empty `task`");
  // Counts bytes, not characters, after trimming. The message spells the limit out, so a change to
  // kMaxTaskBytes must change the text too.
  if (task->size() > kMaxTaskBytes) {
    return fail("node " + backticked(node.id) + " task exceeds 20000 bytes");
  }
  node.task = std::move(*task);

  if (const json::Value* deps = json::find_member(value, "deps")) {
    if (!deps->is_array())
      return fail("node " + backticked(node.id) + " deps must be an array of strings");
    auto list = trimmed_unique_strings(*deps);
    if (!list) return fail("node " + backticked(node.id) + " deps must contain non-empty strings");
    node.deps = std::move(*list);
  }

  // Unlike id and task, these may be missing or blank; they are then left unset without an error.
  node.role = trimmed_nonblank(json::find_member(value, "role"));
  node.provider = trimmed_nonblank(json::find_member(value, "provider"));
  node.model = trimmed_nonblank(json::find_member(value, "model"));
  node.expect_file = trimmed_nonblank(json::find_member(value, "expectFile"));
  node.verify = trimmed_nonblank(json::find_member(value, "verify"));

  // Numbers outside the range are pulled to its nearest end: maxTurns 0 becomes 1 and 100 becomes
  // 32, while timeoutSeconds 5 becomes 10. Without a value the default stays.
  if (auto turns = json::unsigned_member(value, "maxTurns")) {
    node.max_turns = std::clamp<uint64_t>(*turns, 1, 32);
  }
  if (auto seconds = json::unsigned_member(value, "timeoutSeconds")) {
    node.timeout_seconds = std::clamp<uint64_t>(*seconds, 10, 1800);
  }
  return node;
}

Result<PlanNodes> build_plan(const json::Value& value) {
  if (!value.is_array()) return fail("`nodes` must be an array");
  if (value.empty()) return fail("`nodes` must contain at least one node");
  PlanNodes nodes;
  nodes.reserve(value.size());
  for (const auto& element : value) {
    auto node = parse_plan_node(element);
    if (!node) return std::move(node).take_error();
    nodes.push_back(std::move(*node));
  }
  if (auto valid = validate_plan(nodes); !valid) return std::move(valid).take_error();
  return nodes;
}

Status validate_plan(const PlanNodes& nodes) {
  // Holds views into the nodes' ids, which stay put while the function runs. It is filled
  // completely before dependencies are checked, so a node may depend on one listed after it.
  std::unordered_set<std::string_view> ids;
  for (const auto& node : nodes) {
    if (!ids.insert(node.id).second) return fail("duplicate node id " + backticked(node.id));
  }
  for (const auto& node : nodes) {
    for (const auto& dep : node.deps) {
      if (!ids.contains(dep)) {
        return fail("node " + backticked(node.id) + " depends on unknown " + backticked(dep));
      }
    }
  }

  // Removal of nodes whose prerequisites are all removed; what stays is on a
  // cycle or behind one.
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].id, i);
  std::vector<std::vector<size_t>> dependants(nodes.size());
  std::vector<size_t> waiting(nodes.size());
  std::vector<size_t> work;
  for (size_t i = 0; i < nodes.size(); ++i) {
    waiting[i] = nodes[i].deps.size();
    // The lookup cannot miss, since unknown dependencies were refused above.
    for (const auto& dep : nodes[i].deps) dependants[index.at(dep)].push_back(i);
    if (waiting[i] == 0) work.push_back(i);
  }
  size_t ordered = 0;
  // Take a without dependencies, b on a, c on b and d, and d on c. Removing a frees b; removing b
  // lowers c from 2 to 1, where it stays because d waits for c. Two of four nodes are ordered, and
  // the error lists c and d. A node that depends on itself is caught the same way, as its count
  // never reaches 0.
  while (!work.empty()) {
    const size_t next = work.back();
    work.pop_back();
    ++ordered;
    for (size_t dependant : dependants[next]) {
      if (--waiting[dependant] == 0) work.push_back(dependant);
    }
  }
  if (ordered == nodes.size()) return ok_status();
  std::string listed;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (waiting[i] == 0) continue;
    if (!listed.empty()) listed += ", ";
    listed += nodes[i].id;
  }
  return fail("cycle detected among: " + listed);
}

// A plan with a done and b waiting for it gives the line "1/2 done", then "[x] a done" and "[ ] b
// pending deps=[a]".
std::string render_plan(const PlanNodes& nodes) {
  if (nodes.empty()) return "plan is empty";
  const auto done = std::count_if(nodes.begin(), nodes.end(),
                                  [](const PlanNode& n) { return n.status == NodeStatus::Done; });
  std::string text = std::to_string(done) + "/" + std::to_string(nodes.size()) + " done";
  for (const auto& node : nodes) {
    text += "\n[";
    text += status_glyph(node.status);
    text += "] ";
    text += node.id;
    text += ' ';
    text += status_name(node.status);
    if (!node.deps.empty()) {
      text += " deps=[";
      for (size_t i = 0; i < node.deps.size(); ++i) {
        if (i != 0) text += ',';
        text += node.deps[i];
      }
      text += ']';
    }
  }
  return text;
}

// Unset texts are written as null, so a reader finds the same keys in each node.
json::Value plan_node_json(const PlanNode& node) {
  json::Value out = json::Value::object();
  out["id"] = node.id;
  out["task"] = node.task;
  out["deps"] = json::Value::array();
  for (const auto& dep : node.deps) out["deps"].push_back(dep);
  out["role"] = text_or_null(node.role);
  out["provider"] = text_or_null(node.provider);
  out["model"] = text_or_null(node.model);
  out["expectFile"] = text_or_null(node.expect_file);
  out["verify"] = text_or_null(node.verify);
  out["maxTurns"] = node.max_turns;
  out["timeoutSeconds"] = node.timeout_seconds;
  out["status"] = std::string(status_name(node.status));
  out["result"] = text_or_null(node.result);
  return out;
}

json::Value plan_details(const PlanNodes& nodes) {
  json::Value list = json::Value::array();
  for (const auto& node : nodes) list.push_back(plan_node_json(node));
  json::Value out = json::Value::object();
  out["nodes"] = std::move(list);
  return out;
}

PlanNode* find_plan_node(PlanNodes& nodes, std::string_view id) {
  for (auto& node : nodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

const PlanNode* find_plan_node(const PlanNodes& nodes, std::string_view id) {
  // The cast lets both overloads share one search, which does not modify the nodes; the result is
  // const again on return.
  return find_plan_node(const_cast<PlanNodes&>(nodes), id);
}

// Repeats because a dependant may stand before its prerequisite. With c on b, b on a, and a
// failed, listed in the order c, b, a, the first pass skips b, the second skips c and the third
// changes nothing and ends. Each repeat needs a Pending node turned to Skipped, so the loop is
// finite. Running and Done nodes are left alone.
void propagate_skips(PlanNodes& nodes) {
  for (;;) {
    // Rebuilt in each pass to include the nodes skipped in the one before. The views stay valid
    // because the loop below changes statuses, not ids.
    std::unordered_set<std::string_view> blocked;
    for (const auto& node : nodes) {
      if (node.status == NodeStatus::Failed || node.status == NodeStatus::Skipped) {
        blocked.insert(node.id);
      }
    }
    if (blocked.empty()) return;
    bool changed = false;
    for (auto& node : nodes) {
      if (node.status != NodeStatus::Pending) continue;
      if (std::any_of(node.deps.begin(), node.deps.end(),
                      [&](const std::string& dep) { return blocked.contains(dep); })) {
        node.status = NodeStatus::Skipped;
        changed = true;
      }
    }
    if (!changed) return;
  }
}

}  // namespace qel::orchestrator
