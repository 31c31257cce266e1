// One todo call: the list is read again from the branch, the action runs on
// a copy, and only a changed copy is written back.
#include "todo_tool.hpp"

#include <limits>
#include <mutex>

#include "qel/json/member.hpp"
#include "qel/sdk/commands.hpp"
#include "qel/sdk/reply_slot.hpp"
#include "qel/sdk/tool_result.hpp"
#include "qel/text/white_space.hpp"

namespace qel::todo {
namespace {

// Returns the first match, so of two restored items sharing an id only the earlier one is reached.
// The pointer goes into the vector and holds only until items are added or the list is replaced.
TodoItem* find_item(TodoList& list, uint64_t id) {
  for (TodoItem& item : list.todos) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

std::string not_found_text(uint64_t id) {
  return "Todo #" + std::to_string(id) +
         " not found; call `todo` with action `list` and use the returned zero-based id";
}

// What an action produced: the text and a problem reported inside a
// completed call, or a failure of the whole call.
struct ActionOutcome {
  std::string text;
  // Ends up in the result's details while the call itself still succeeds.
  std::optional<std::string> error;
};

// Edits the list in place. The caller decides whether to write by comparing it with the snapshot,
// so listing and each error path must leave it untouched.
Result<ActionOutcome> run_action(const std::string& action, const json::Value& arguments,
                                 TodoList& list) {
  if (action == "list")
    return ActionOutcome{
        render_todos(list, json::bool_member(arguments, "includeDone").value_or(false)), {}};
  if (action == "add") {
    // Trimmed before the check, so text of white space alone is refused and " a " is stored as
    // "a".
    const std::string text(
        text::trim_unicode_whitespace(json::string_member_or(arguments, "text", "")));
    if (text.empty()) return ActionOutcome{"Error: text required for add", "text required"};
    list.todos.push_back(TodoItem{list.next_id, text, false, false});
    // Stops at the largest value instead of wrapping to 0.
    if (list.next_id != std::numeric_limits<uint64_t>::max()) ++list.next_id;
    return ActionOutcome{render_todos(list, true), {}};
  }
  if (action == "update") {
    auto id = json::unsigned_member(arguments, "id");
    if (!id) return fail("id required for update");
    const std::string* status = json::string_member(arguments, "status");
    if (!status) return fail("status required for update");
    if (*status != "pending" && *status != "in_progress" && *status != "completed")
      return fail("status must be pending, in_progress, or completed");
    TodoItem* item = find_item(list, *id);
    // Malformed arguments fail the call, but an unknown id completes it with an error and advice
    // on finding the right one.
    if (item == nullptr) return ActionOutcome{not_found_text(*id), "todo not found"};
    // Both flags come from the one status, so they are never both set here: "in_progress" gives
    // false and true, "pending" gives false twice.
    item->done = *status == "completed";
    item->in_progress = *status == "in_progress";
    return ActionOutcome{render_todos(list, true), {}};
  }
  if (action == "toggle") {
    auto id = json::unsigned_member(arguments, "id");
    if (!id) return fail("id required for toggle");
    TodoItem* item = find_item(list, *id);
    if (item == nullptr) return ActionOutcome{not_found_text(*id), "todo not found"};
    item->done = !item->done;
    // Toggling an item in progress makes it completed; toggling again makes it pending, as the
    // earlier progress is not remembered.
    item->in_progress = false;
    return ActionOutcome{render_todos(list, true), {}};
  }
  if (action == "clear") {
    // Resets next_id as well, so the next added item is #0 again. An empty list with next id 7
    // therefore still counts as changed and is written.
    list = TodoList{};
    return ActionOutcome{render_todos(list, true), {}};
  }
  return fail("action must be one of: list, add, update, toggle, clear");
}

}  // namespace

std::string render_todos(const TodoList& list, bool include_done) {
  if (list.todos.empty()) return "No todos";
  size_t completed = 0;
  for (const TodoItem& item : list.todos) completed += item.done ? 1 : 0;
  std::string text =
      std::to_string(completed) + "/" + std::to_string(list.todos.size()) + " completed";
  for (const TodoItem& item : list.todos) {
    // Hidden items still count in the header: one done and one open item give "1/2 completed"
    // followed by a single line.
    if (item.done && !include_done) continue;
    const char* mark = item.done ? "\u2713" : item.in_progress ? "\u2022" : " ";
    text += "\n[";
    text += mark;
    text += "] #" + std::to_string(item.id) + ": " + item.text;
  }
  return text;
}

std::string todo_result(const std::string& action, const TodoList& list, const std::string& text,
                        const std::optional<std::string>& error) {
  json::Value details = todo_state_json(list);
  details["action"] = action;
  if (error) details["error"] = *error;
  return sdk::tool_result_json(text, details);
}

sdk::ToolOutcome run_todo_tool(const json::Value& arguments) {
  // Held until return, so no other operation under this lock comes between the read and the
  // append.
  std::lock_guard operation(operation_lock());
  auto snapshot = current_todo_state();
  if (!snapshot) return sdk::ToolOutcome::failure(snapshot.error());

  const std::string action = json::string_member_or(arguments, "action", "list");
  TodoList working = *snapshot;
  auto outcome = run_action(action, arguments, working);
  if (!outcome) return sdk::ToolOutcome::failure(outcome.error());

  // Built before the write, but returned only if nothing changed or the host acknowledged the
  // write.
  std::string result = todo_result(action, working, outcome->text, outcome->error);
  // Compares the items and the next id, so an update to the status an item already has appends
  // nothing.
  if (working == *snapshot) return sdk::ToolOutcome::success(std::move(result));
  if (Status written = persist_todo_state(working); !written)
    return sdk::ToolOutcome::failure(written.error());
  return sdk::ToolOutcome::success(std::move(result));
}

// An unreadable list still returns 0: the error travels in the reply, as text and as an extra
// member. Only a missing slot gives 1, before any lock or host call.
uint32_t run_todos_command(abi::HostStr* reply) {
  if (reply == nullptr) return 1;
  std::lock_guard operation(operation_lock());
  auto current = current_todo_state();
  std::string text;
  if (current) {
    text = sdk::command_reply_json(render_todos(*current, true));
  } else {
    json::Value extra = json::Value::object();
    extra["error"] = current.error();
    text = sdk::command_reply_json("Error: " + current.error(), extra);
  }
  sdk::ReplyHolder holder{reply};
  sdk::set_reply_slot(holder, std::move(text));
  return 0;
}

}  // namespace qel::todo
