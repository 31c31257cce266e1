/*
 * Moves the to-do list between the session branch and a process-wide working copy.
 * call_todo_runtime turns each host reply into a JSON value or a classified error; restoring and
 * persisting then check that value and update the shared state. The state lock covers short
 * accesses only and is free during host calls, so a whole read, change and write relies on the
 * caller holding the operation lock. A kept error stops further reads through current_todo_state
 * until a restore succeeds.
 */
#include "todo_state.hpp"

#include <limits>

#include "qel/json/member.hpp"
#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/runtime_action.hpp"
#include "qel/text/white_space.hpp"

namespace qel::todo {
namespace {

// Used in the query, in the written entry and in the check of the reply; if they differed, a
// restore would not accept what was written.
constexpr const char* kEntryType = "todo-state";

sdk::OnceTable& kept_table() {
  static sdk::OnceTable table;
  return table;
}

struct TodoState {
  TodoList list;
  // Set while the list is blocked; only a successful restore resets it.
  std::optional<std::string> restore_error;
};

std::mutex& state_lock() {
  static std::mutex lock;
  return lock;
}

TodoState& state() {
  static TodoState instance;
  return instance;
}

// Takes the state lock itself, so a caller must not already hold it.
void keep_error(std::string text) {
  std::lock_guard guard(state_lock());
  state().restore_error = std::move(text);
}

// Stays at the largest value, since wrapping would restart ids at 0: 4 gives 5,
// 18446744073709551615 gives itself.
uint64_t saturating_next(uint64_t id) {
  return id == std::numeric_limits<uint64_t>::max() ? id : id + 1;
}

// Whether the host answered at all decides whether a failed write may have
// reached the branch.
enum class RuntimeFailure { HostFailure, UnreadableReply };

struct RuntimeError {
  RuntimeFailure kind;
  std::string message;
};

struct RuntimeOutcome {
  std::optional<json::Value> value;
  // The default kind suits the early failures, which set only the message; an unparsable reply
  // replaces it.
  RuntimeError error{RuntimeFailure::HostFailure, {}};
};

RuntimeOutcome call_todo_runtime(abi::RuntimeAction action, const json::Value& request) {
  RuntimeOutcome outcome;
  auto link = kept_table().link();
  // Without free_buffer every reply would leak: such a host offers no usable runtime.
  if (link && link->free_buffer == nullptr) link.reset();
  // An empty link is refused here with the given text, and no action reaches the host.
  auto raw = sdk::exchange_runtime_action(link, action, request, "todo runtime is unavailable");
  if (!raw) {
    outcome.error.message = raw.error();
    return outcome;
  }
  if (raw->status != 0) {
    outcome.error.message = raw->text.empty() ? "runtime action failed" : std::move(raw->text);
    return outcome;
  }
  // A blank reply becomes JSON null rather than a parse error, so each caller refuses it through
  // its own check for a missing member.
  if (text::is_blank(raw->text)) {
    outcome.value = json::Value(nullptr);
    return outcome;
  }
  auto parsed = json::parse(raw->text);
  if (!parsed) {
    // The host answered with status 0, so an append may have taken effect; this kind makes
    // persist_todo_state keep the error.
    outcome.error = {RuntimeFailure::UnreadableReply,
                     "invalid runtime response: " + parsed.error()};
    return outcome;
  }
  outcome.value = std::move(parsed).value();
  return outcome;
}

bool is_string(const json::Value& object, const char* key, const char* expected) {
  const std::string* found = json::string_member(object, key);
  return found != nullptr && *found == expected;
}

// The branch reply checked in a fixed order; the first failed check names the error.
Result<TodoList> read_branch_reply(const json::Value& reply) {
  if (!json::bool_member(reply, "filtered").value_or(false))
    return fail("branch response did not confirm filtered: true");
  const json::Value* entries = json::array_member(reply, "entries");
  if (entries == nullptr) return fail("branch response has no entries array");
  // The query asks for one entry, so two mean the limit was not applied.
  if (entries->size() >= 2) return fail("branch response exceeded snapshot limit");
  // A branch without an entry is a valid start: an empty list whose first id is 0.
  if (entries->empty()) return TodoList{};
  const json::Value& entry = (*entries)[0];
  if (!entry.is_object() || !is_string(entry, "type", "custom") ||
      !is_string(entry, "customType", kEntryType))
    return fail("branch response contains an unexpected entry");
  const json::Value* data = json::find_member(entry, "data");
  auto list = parse_todo_state(data == nullptr ? json::Value(nullptr) : *data);
  if (!list) return fail("invalid todo-state snapshot");
  return std::move(*list);
}

}  // namespace

const char* todo_status_text(const TodoItem& item) {
  if (item.done) return "completed";
  return item.in_progress ? "in_progress" : "pending";
}

void keep_host_table(const abi::ToolHostTable* table) {
  kept_table().keep(table);
}

std::mutex& operation_lock() {
  static std::mutex lock;
  return lock;
}

// The in-progress flag is written only through the status, so an item with both flags set reads
// back as done alone.
json::Value todo_state_json(const TodoList& list) {
  json::Value todos = json::Value::array();
  for (const TodoItem& item : list.todos) {
    json::Value object = json::Value::object();
    object["id"] = item.id;
    object["text"] = item.text;
    object["done"] = item.done;
    object["status"] = todo_status_text(item);
    todos.push_back(std::move(object));
  }
  json::Value state = json::Value::object();
  state["todos"] = std::move(todos);
  state["nextId"] = list.next_id;
  return state;
}

// One unreadable item refuses the whole snapshot; skipping it would let the next append write a
// list without it.
std::optional<TodoList> parse_todo_state(const json::Value& data) {
  const json::Value* todos = json::array_member(data, "todos");
  if (todos == nullptr) return std::nullopt;
  TodoList list;
  if (auto next_id = json::unsigned_member(data, "nextId")) list.next_id = *next_id;
  for (const json::Value& element : *todos) {
    if (!element.is_object()) return std::nullopt;
    const auto id = json::unsigned_member(element, "id");
    const std::string* text = json::string_member(element, "text");
    if (!id || text == nullptr) return std::nullopt;
    TodoItem item;
    item.id = *id;
    item.text = *text;
    // An explicit done wins over the status: done false with "completed" reads as pending.
    item.done =
        json::bool_member(element, "done").value_or(is_string(element, "status", "completed"));
    item.in_progress = is_string(element, "status", "in_progress");
    // Keeps the next id above the ids read: id 6 with nextId 2 gives 7, while an empty list keeps
    // its nextId.
    list.next_id = std::max(list.next_id, saturating_next(item.id));
    list.todos.push_back(std::move(item));
  }
  return list;
}

Status restore_todo_state() {
  json::Value query = json::Value::object();
  query["customTypes"] = json::Value::array({kEntryType});
  query["order"] = "newestFirst";
  // One entry is enough, because each holds the whole list.
  query["limit"] = 1;
  RuntimeOutcome reply = call_todo_runtime(abi::RuntimeAction::GetSessionBranch, query);
  Result<TodoList> restored =
      reply.value ? read_branch_reply(*reply.value) : Result<TodoList>(fail(reply.error.message));
  if (!restored) {
    std::string text = "todo restore failed: " + restored.error() +
                       "; explicitly reload the session before retrying";
    keep_error(text);
    return fail(std::move(text));
  }
  std::lock_guard guard(state_lock());
  state().list = std::move(*restored);
  state().restore_error.reset();
  return ok_status();
}

Result<TodoList> current_todo_state() {
  {
    // The inner block frees the state lock before restore_todo_state, which locks the same
    // non-recursive mutex.
    std::lock_guard guard(state_lock());
    if (state().restore_error) return fail(*state().restore_error);
  }
  if (Status restored = restore_todo_state(); !restored) return std::move(restored).take_error();
  std::lock_guard guard(state_lock());
  return state().list;
}

Status persist_todo_state(const TodoList& list) {
  json::Value entry = json::Value::object();
  entry["customType"] = kEntryType;
  entry["data"] = todo_state_json(list);
  RuntimeOutcome reply = call_todo_runtime(abi::RuntimeAction::AppendEntry, entry);
  std::string reason;
  if (reply.value) {
    const json::Value& value = *reply.value;
    if (const std::string* entry_id = json::string_member(value, "entryId");
        entry_id != nullptr && !text::is_blank(*entry_id)) {
      std::lock_guard guard(state_lock());
      // The working copy changes only after the acknowledgement.
      state().list = list;
      return ok_status();
    }
    reason = "AppendEntry returned no usable entryId";
  } else if (reply.error.kind == RuntimeFailure::HostFailure) {
    // Not kept: the next operation simply reads the branch again.
    return fail("todo persistence failed: " + reply.error.message);
  } else {
    reason = reply.error.message;
  }
  // The entry may or may not be on the branch, so a blind retry could append it twice; the kept
  // error prevents that.
  std::string text = "todo append acknowledgement is unknown: " + reason +
                     "; explicitly reload the session before retrying";
  keep_error(text);
  return fail(std::move(text));
}

}  // namespace qel::todo
