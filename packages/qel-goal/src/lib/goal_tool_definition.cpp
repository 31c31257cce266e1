// What the model reads about the `goal` tool.
#include "goal_tool.hpp"
#include "qel/json/json.hpp"

namespace qel::goal {
namespace {

using json::Value;

Value string_property(std::string_view description) {
  Value property = Value::object();
  property["type"] = "string";
  property["description"] = description;
  return property;
}

// The upper bound is the largest uint32_t, the same value at which start() clamps both budgets, so
// the schema and the code have to change together.
Value budget_property(std::string_view description) {
  Value property = Value::object();
  property["type"] = "integer";
  property["minimum"] = 1;
  property["maximum"] = 4294967295u;
  property["description"] = description;
  return property;
}

// Builds an if/then pair that applies `then` only to calls naming this action. The condition must
// also require "action": `properties` alone accepts an object without that key, so an empty call,
// which means show, would be held to the rules for start, update and limit.
Value rule(std::string_view action, Value then) {
  Value condition = Value::object();
  condition["properties"] = Value{{"action", Value{{"const", action}}}};
  condition["required"] = Value::array({"action"});
  Value entry = Value::object();
  entry["if"] = std::move(condition);
  entry["then"] = std::move(then);
  return entry;
}

Value required(std::string_view key) {
  return Value{{"required", Value::array({key})}};
}

// Accepts either key or both, matching the checks in the update and limit handlers, which refuse a
// call only when both are absent.
Value any_of(std::string_view first, std::string_view second) {
  return Value{{"anyOf", Value::array({required(first), required(second)})}};
}

std::string build_schema() {
  Value action = Value::object();
  action["type"] = "string";
  // Adding an action means extending this list and the dispatch in run_goal_tool. The dispatch
  // takes slightly more than is listed here: the name "status" and other letter cases.
  action["enum"] =
      Value::array({"start", "update", "pause", "resume", "complete", "limit", "show", "list"});
  action["default"] = "show";
  action["description"] = "Operation; omitted action shows the current goal.";

  Value title = Value::object();
  title["type"] = "string";
  // Reaches the JSON as \S and asks for at least one character that is not white space. The length
  // limit is stated only in the description.
  title["pattern"] = "\\S";
  title["description"] =
      "Required for start. Nonblank after trimming, at most 500 Unicode scalar values. The "
      "previous goal is archived and replaced.";

  Value status = Value::object();
  status["type"] = "string";
  // "complete" is left out because finishing a goal has its own action, which also archives it.
  status["enum"] = Value::array({"active", "paused"});
  status["description"] =
      "update only: explicit status change. At least notes or status is required.";

  Value properties = Value::object();
  properties["action"] = std::move(action);
  properties["title"] = std::move(title);
  properties["notes"] = string_property(
      "start/update: trimmed notes, at most 20000 Unicode scalar values. Start defaults to "
      "empty; update replaces notes, and an empty string clears them.");
  properties["status"] = std::move(status);
  properties["maxTurns"] = budget_property(
      "start/limit: total turn budget, not additional turns. Omitted on start means unlimited; "
      "omitted on limit preserves it. Clear an existing budget with /goal turns 0 or /goal "
      "clear.");
  properties["maxMinutes"] = budget_property(
      "start/limit: wall-clock minutes from now. Omitted on start means unlimited; omitted on "
      "limit preserves it. Clear an existing budget with /goal time 0 or /goal clear.");

  Value schema = Value::object();
  schema["type"] = "object";
  // Unknown keys pass the schema; the handlers look up only the keys they need.
  schema["additionalProperties"] = true;
  schema["description"] = "Arguments apply to the indicated actions.";
  schema["properties"] = std::move(properties);
  // All three rules are checked on each call, but a rule whose condition fails is satisfied.
  // {"action":"pause"} therefore passes, while {"action":"start"} fails the first rule for want of
  // a title.
  schema["allOf"] =
      Value::array({rule("start", required("title")), rule("update", any_of("notes", "status")),
                    rule("limit", any_of("maxTurns", "maxMinutes"))});
  return json::write(schema);
}

}  // namespace

// Created on first use and deliberately not freed, so the returned reference stays valid until the
// process ends, even while static objects are being destroyed.
const std::string& goal_tool_description() {
  static const std::string* text = new std::string(
      "Record one persistent, context-injected objective in the current native session branch "
      "(not per project or shared workspace). Use goal for an objective and progress notes "
      "across turns; use durable for explicit workflow steps, recovery journals, or manual work "
      "queues. start archives/replaces the current goal; update replaces notes and/or status; "
      "pause/resume/limit require an existing goal; complete archives it. show/list read state. "
      "Budgets auto-pause at turn boundaries; resume does not reset used turns or deadlines. "
      "This tool does not spawn workers or start a nested agent run. Subagents must not use this "
      "tool to manage the parent's goal.");
  return *text;
}

// The schema is built once, on the first call; later calls return the same text, which is kept for
// the life of the process.
const std::string& goal_tool_schema() {
  static const std::string* text = new std::string(build_schema());
  return *text;
}

}  // namespace qel::goal
