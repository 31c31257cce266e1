/*
 * Builds the JSON Schema of each tool's arguments from small helpers and holds the matching
 * descriptions. The subagent properties are the shared base: a plan node takes them and adds its
 * id, dependencies and acceptance checks, and the plan schema embeds that node twice. Both public
 * functions select by exact tool name and throw on any other. The limits here are written as
 * literals and only describe the arguments; the tool bodies apply their own, so the two must be
 * changed together.
 */
#include "tool_schema.hpp"

#include <stdexcept>

#include "qel/json/json.hpp"

namespace qel::orchestrator {

namespace {

using json::Value;

// Adjacent literals are joined with nothing between them, so every piece but the last has to end
// with its own space.
constexpr std::string_view kSubagentDescription =
    "Run one bounded task in a fresh qel subprocess, not the host-managed in-memory "
    "delegate_task. No parent conversation is copied; pass scope, file ownership, constraints "
    "and acceptance criteria in task. The child shares cwd/files/environment (no isolated "
    "worktree or sandbox), so avoid concurrent writes to the same files. Returns bounded "
    "output, not proof of task completion; inspect and verify it. Children cannot call "
    "subagent/plan/dispatch. Prefer delegate_task for host-managed delegation on the current "
    "execution binding, or plan + dispatch for dependency scheduling.";

// The order of edits named in this text is also the order in which plan_schema lists the matching
// properties.
constexpr std::string_view kPlanDescription =
    "Author the session-scoped in-memory execution DAG, NOT plan_mode's read-only "
    "design/approval workflow. set replaces nodes; update applies addNodes, removeIds, setDeps, "
    "reset in that order and validates atomically; show (default) inspects. Only edit between "
    "dispatch waves. Nodes need self-contained tasks and non-overlapping write ownership in the "
    "shared workspace. Declare expectFile/verify acceptance checks: only dispatch can mark "
    "completion, and exit 0 alone can include a turn-limited incomplete answer. Session "
    "switches clear this graph; it is not a durable queue.";

constexpr std::string_view kDispatchDescription =
    "Execute one ready wave of the current plan using bounded qel child processes. Call "
    "plan(set) first. All pending nodes whose dependencies are done at wave start run in "
    "batches up to maxParallel; newly unblocked nodes wait for the next call. Overlapping "
    "dispatch/edit calls are rejected. Inspect results and acceptance checks before the next "
    "wave; failed dependencies cause skipped nodes, and retries require explicit plan(update, "
    "reset). Shared files are not isolated: parallelize only independent work. Returns "
    "bounded per-node summaries and the updated graph.";

// An object built key by key, so the keys keep the order written here.
Value object(std::initializer_list<std::pair<const char*, Value>> members) {
  // Starting from an explicit object makes an empty list give {} rather than null. The elements of
  // an initializer list are const, so each value is copied here even when the caller moved it into
  // the list.
  Value made = Value::object();
  for (const auto& [key, value] : members) made[key] = value;
  return made;
}

// The schema is taken by value, so a caller that passes an lvalue keeps its own copy without the
// description.
Value described(Value schema, const char* description) {
  schema["description"] = description;
  return schema;
}

Value nonblank_string_schema() {
  // A schema pattern is searched for anywhere in the string, not matched against the whole: " a "
  // passes, while "" and "   " do not.
  return object({{"type", "string"}, {"pattern", "\\S"}});
}

Value nonblank_string_array() {
  // Only the items are constrained: an empty array passes, an array holding a blank string does
  // not.
  return object({{"type", "array"}, {"items", nonblank_string_schema()}});
}

Value text_schema(const char* description) {
  // There is no pattern here, so a blank string is valid; the optional fields rely on this, since
  // their texts treat blank as omitted.
  return object({{"type", "string"}, {"description", description}});
}

// The three numbers share one type, so swapped arguments still compile; the order is minimum,
// maximum, default.
Value bounded_integer(uint64_t minimum, uint64_t maximum, uint64_t fallback,
                      const char* description) {
  return object({{"type", "integer"},
                 {"minimum", minimum},
                 {"maximum", maximum},
                 {"default", fallback},
                 {"description", description}});
}

Value subagent_properties() {
  // A property added here appears in the subagent tool and in every plan node. The byte limit of
  // task stands only in its text, because a schema's maxLength would count characters: 15000
  // two-byte letters are 30000 bytes.
  return object({
      {"task", described(nonblank_string_schema(),
                         "Self-contained instructions: goal, exact workspace/files allowed, "
                         "constraints, deliverables and acceptance checks. No parent "
                         "conversation is copied. At most 20000 UTF-8 bytes (plan nodes trim "
                         "before checking; subagent checks the original string).")},
      {"role", text_schema("Label only; does not restrict tools or change the child prompt. "
                           "Standalone subagent default: worker.")},
      {"provider",
       text_schema("Usually omit both provider and model to inherit the parent session binding "
                   "(best effort). An explicit nonblank provider disables inheritance of BOTH "
                   "fields; specify a compatible model too when needed. Use only a known "
                   "authenticated provider. Blank strings count as omitted.")},
      {"model",
       text_schema("Usually omit with provider. Any explicit nonblank model disables "
                   "inheritance of BOTH fields; a model-only override is resolved by the child "
                   "CLI, not paired with the parent provider. Prefer an explicit compatible "
                   "provider/model pair. Missing host binding falls back to child defaults.")},
      {"maxTurns", bounded_integer(1, 32, 8, "Hard child turn ceiling, 1..32; default 8.")},
      {"timeoutSeconds",
       bounded_integer(10, 1800, 300,
                       "Child wall-clock budget in seconds, 10..1800; default 300. Each node "
                       "verification gets a separate budget of this length.")},
  });
}

Value object_schema(Value properties, Value required) {
  // Extra keys must stay allowed: the arguments can also carry "__qel", which
  // lookup_execution_context reads and no schema lists.
  return object({{"type", "object"},
                 {"properties", std::move(properties)},
                 {"required", std::move(required)},
                 {"additionalProperties", true}});
}

Value plan_node_schema() {
  // This is a fresh object, so the keys added below do not reach the schema of the subagent tool.
  Value properties = subagent_properties();
  properties["id"] = described(nonblank_string_schema(),
                               "Unique node id; trimmed. Dependencies must name existing ids and "
                               "form an acyclic graph.");
  Value deps = nonblank_string_array();
  deps["default"] = Value::array();
  properties["deps"] = described(std::move(deps),
                                 "Prerequisite node ids; trimmed and deduplicated. All must be "
                                 "done before this node runs.");
  properties["expectFile"] = text_schema(
      "Optional nonblank file path (trimmed), absolute or relative to the shared process cwd. "
      "After successful child exit the path must exist (directories also pass); existence only, "
      "not proof that this run created or changed it.");
  properties["verify"] = text_schema(
      "Optional nonblank shell command (trimmed) run in shared cwd after child success and "
      "expectFile check. Must exit 0; use focused acceptance checks, not untrusted commands. Not "
      "a sandbox.");
  // deps can be left out because its default is an empty array, which makes the node ready from
  // the start.
  return object_schema(std::move(properties), Value::array({"id", "task"}));
}

Value subagent_schema() {
  return object_schema(subagent_properties(), Value::array({"task"}));
}

Value plan_schema() {
  // Here both keys are required: an entry without deps is invalid, and clearing the dependencies
  // takes an explicit empty array. The id uses the plain text schema, so a blank one passes this
  // schema.
  Value set_deps_entry = object_schema(
      object({{"id", text_schema("Exact existing node id; unlike creation this field is NOT "
                                 "trimmed.")},
              {"deps", nonblank_string_array()}}),
      Value::array({"id", "deps"}));
  Value node = plan_node_schema();
  // The node schema is used again for addNodes, so it is copied here and not moved. Only nodes has
  // minItems, since a replacement graph needs a node while an update may add none.
  Value nodes = object({{"type", "array"}, {"minItems", 1}, {"items", node}});
  Value add_nodes = object({{"type", "array"}, {"items", node}});
  Value properties = object({
      {"action", object({{"type", "string"},
                         {"enum", Value::array({"set", "update", "show"})},
                         {"default", "show"}})},
      {"nodes", described(std::move(nodes),
                          "action=set: complete replacement graph; at least "
                          "one node. There is no runtime node-count cap.")},
      {"addNodes", described(std::move(add_nodes),
                             "action=update: append new ids, before removals and dependency "
                             "edits. Empty array is allowed.")},
      {"removeIds", described(nonblank_string_array(),
                              "action=update: remove ids (trimmed); unknown ids are ignored. "
                              "Repair remaining dependencies in the same update.")},
      {"setDeps", described(object({{"type", "array"}, {"items", std::move(set_deps_entry)}}),
                            "action=update: replace dependencies for existing ids; empty deps "
                            "clears them. Dependency ids are trimmed and deduplicated.")},
      {"reset", described(nonblank_string_array(),
                          "action=update: re-arm existing ids to pending and clear their "
                          "results. Also reset skipped dependents when retrying; this is not "
                          "automatic.")},
  });
  // Makes nodes compulsory for action "set" alone. The inner required is essential: properties
  // says nothing about an absent key, so without it {} would satisfy the "if" and then be refused
  // for lacking nodes, although a missing action means show.
  Value condition =
      object({{"if", object({{"properties", object({{"action", object({{"const", "set"}})}})},
                             {"required", Value::array({"action"})}})},
              {"then", object({{"required", Value::array({"nodes"})}})}});
  // No top-level required list is given, so {} is a valid call and shows the plan.
  return object({{"type", "object"},
                 {"additionalProperties", true},
                 {"properties", std::move(properties)},
                 {"allOf", Value::array({std::move(condition)})}});
}

Value dispatch_schema() {
  Value max_parallel = bounded_integer(
      1, 16, 4,
      "Concurrent children within this wave, 1..16; default 4. All nodes ready at wave start "
      "are attempted, in batches if needed.");
  // maxParallel is optional as well, so {} is valid and dispatches with the default of 4.
  return object({{"type", "object"},
                 {"additionalProperties", true},
                 {"properties", object({{"maxParallel", std::move(max_parallel)}})}});
}

// Being noreturn, it lets the two functions below end without a return value after their last
// comparison.
[[noreturn]] void unknown_tool() {
  throw std::logic_error("internal error: entered unreachable code: unknown orchestrator tool");
}

}  // namespace

// Every name in kOrchestratorTools needs a branch here and in the description function; a name
// added to that list alone ends in the exception.
json::Value orchestrator_tool_schema(std::string_view tool) {
  if (tool == "subagent") return subagent_schema();
  if (tool == "plan") return plan_schema();
  if (tool == "dispatch") return dispatch_schema();
  unknown_tool();
}

std::string_view orchestrator_tool_description(std::string_view tool) {
  // The returned views point at string literals, so they stay valid for the life of the program.
  if (tool == "subagent") return kSubagentDescription;
  if (tool == "plan") return kPlanDescription;
  if (tool == "dispatch") return kDispatchDescription;
  unknown_tool();
}

}  // namespace qel::orchestrator
