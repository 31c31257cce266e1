// The texts the host shows the model for the todo tool.
#include "todo_tool.hpp"

namespace qel::todo {
namespace {

// Builds one JSON Schema if/then rule. With the condition {"const": "add"} and "text" it gives: if
// action is present and equals "add", then "text" is required.
json::Value when_action(json::Value condition, const char* required) {
  json::Value properties = json::Value::object();
  properties["action"] = std::move(condition);
  json::Value if_part = json::Value::object();
  if_part["properties"] = std::move(properties);
  // "properties" says nothing about a member that is absent, so without this line a call that
  // omits action would match each rule and be asked for text, id and status together.
  if_part["required"] = json::Value::array({"action"});
  json::Value then_part = json::Value::object();
  then_part["required"] = json::Value::array({required});
  json::Value rule = json::Value::object();
  rule["if"] = std::move(if_part);
  rule["then"] = std::move(then_part);
  return rule;
}

// Describes the call's arguments in two layers: the properties give each member's type and range
// on its own, and the allOf rules then tie the required members to the chosen action. A member's
// description should stay in step with those rules, since both state what is required.
json::Value build_schema() {
  json::Value action = json::Value::object();
  action["type"] = "string";
  action["enum"] = json::Value::array({"list", "add", "update", "toggle", "clear"});
  // In JSON Schema a default is only a note to the reader and fills nothing in, so the tool itself
  // has to treat a missing action as "list".
  action["default"] = "list";
  action["description"] =
      "Operation. clear deletes all tasks, including completed ones, and resets the next ID.";

  json::Value text = json::Value::object();
  text["type"] = "string";
  // The C++ escape yields the pattern \S. It is not anchored, so one non-blank character anywhere
  // is enough: " a " passes and "   " does not.
  text["pattern"] = "\\S";
  text["description"] =
      "Required for add: concrete task and acceptance check. Trimmed before storage; "
      "whitespace-only text is rejected. Ignored by other actions.";

  json::Value id = json::Value::object();
  id["type"] = "integer";
  id["minimum"] = 0u;
  // The largest value of an unsigned 32-bit integer, 2^32 - 1; the u suffix keeps the literal
  // unsigned.
  id["maximum"] = 4294967295u;
  id["description"] =
      "Required for update/toggle: exact ID returned by list/add. IDs start at 0; clear resets "
      "them. Not an array index.";

  json::Value status = json::Value::object();
  status["type"] = "string";
  status["enum"] = json::Value::array({"pending", "in_progress", "completed"});
  status["description"] =
      "Required for update. completed means the task's acceptance checks have passed. Ignored by "
      "other actions.";

  json::Value include_done = json::Value::object();
  include_done["type"] = "boolean";
  include_done["default"] = false;
  include_done["description"] =
      "For list only: include completed tasks in displayed text. Result details always contain "
      "the full state.";

  json::Value properties = json::Value::object();
  properties["action"] = std::move(action);
  properties["text"] = std::move(text);
  properties["id"] = std::move(id);
  properties["status"] = std::move(status);
  properties["includeDone"] = std::move(include_done);

  json::Value add_condition = json::Value::object();
  add_condition["const"] = "add";
  json::Value id_condition = json::Value::object();
  id_condition["enum"] = json::Value::array({"update", "toggle"});
  json::Value update_condition = json::Value::object();
  update_condition["const"] = "update";

  json::Value schema = json::Value::object();
  schema["type"] = "object";
  // Members that are not listed here do not make a call invalid.
  schema["additionalProperties"] = true;
  schema["properties"] = std::move(properties);
  // All rules apply together, and an action may match several. "update" matches the second and
  // third and so needs both id and status, "toggle" needs only id, "add" only text, and "list" and
  // "clear" match none.
  schema["allOf"] = json::Value::array({when_action(std::move(add_condition), "text"),
                                        when_action(std::move(id_condition), "id"),
                                        when_action(std::move(update_condition), "status")});
  return schema;
}

}  // namespace

const char* todo_tool_name() {
  return "todo";
}

// Returns a string literal, so the pointer stays valid for as long as the library is loaded and
// nobody has to free it.
const char* todo_tool_description() {
  return "Track actionable tasks on the current session branch, not a project backlog or "
         "execution DAG. List first (includeDone=true to see completed tasks), then use returned "
         "IDs, not array positions. Add concrete tasks with acceptance checks; mark completed "
         "only after those checks pass. Prefer update for explicit status; toggle flips "
         "completion and clears in_progress. clear removes every task and resets IDs to 0. Use "
         "plan_mode_start/complete for read-only design and review, not todo bookkeeping. "
         "Omitting action lists unfinished tasks.";
}

// Builds and writes the schema anew on each call and returns it by value, so a caller that needs
// the text beyond the current expression must keep the string.
std::string todo_tool_parameters() {
  return json::write(build_schema());
}

}  // namespace qel::todo
