#include "todo_state.hpp"

#include <limits>

#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/runtime_action.hpp"
#include "qel/text/white_space.hpp"

namespace qel::todo {
namespace {

constexpr const char* kEntryType = "todo-state";

sdk::OnceTable& kept_table() {
  static sdk::OnceTable table;
  return table;
}

struct TodoState {
  TodoList list;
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

void keep_error(std::string text) {
  std::lock_guard guard(state_lock());
  state().restore_error = std::move(text);
}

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
  RuntimeError error{RuntimeFailure::HostFailure, {}};
};

RuntimeOutcome call_todo_runtime(abi::RuntimeAction action, const json::Value& request) {
  RuntimeOutcome outcome;
  auto link = kept_table().link();
  // Without free_buffer every reply would leak: such a host offers no usable runtime.
  if (link && link->free_buffer == nullptr) link.reset();
  auto raw = sdk::exchange_runtime_action(link, action, request,
                                          "todo runtime is unavailable");
  if (!raw) {
    outcome.error.message = raw.error();
    return outcome;
  }
  if (raw->status != 0) {
    outcome.error.message = raw->text.empty() ? "runtime action failed" : std::move(raw->text);
    return outcome;
  }
  if (text::is_blank(raw->text)) {
    outcome.value = json::Value(nullptr);
    return outcome;
  }
  auto parsed = json::parse(raw->text);
  if (!parsed) {
    outcome.error = {RuntimeFailure::UnreadableReply,
                     "invalid runtime response: " + parsed.error()};
    return outcome;
  }
  outcome.value = std::move(parsed).value();
  return outcome;
}

bool is_string(const json::Value& object, const char* key, const char* expected) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get<std::string>() == expected;
}

// The branch reply checked in a fixed order; the first failed check names the error.
Result<TodoList> read_branch_reply(const json::Value& reply) {
  if (!reply.is_object()) return fail("branch response did not confirm filtered: true");
  auto filtered = reply.find("filtered");
  if (filtered == reply.end() || !filtered->is_boolean() || !filtered->get<bool>())
    return fail("branch response did not confirm filtered: true");
  auto entries = reply.find("entries");
  if (entries == reply.end() || !entries->is_array())
    return fail("branch response has no entries array");
  if (entries->size() >= 2) return fail("branch response exceeded snapshot limit");
  if (entries->empty()) return TodoList{};
  const json::Value& entry = (*entries)[0];
  if (!entry.is_object() || !is_string(entry, "type", "custom") ||
      !is_string(entry, "customType", kEntryType))
    return fail("branch response contains an unexpected entry");
  auto data = entry.find("data");
  auto list = parse_todo_state(data == entry.end() ? json::Value(nullptr) : *data);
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

std::optional<TodoList> parse_todo_state(const json::Value& data) {
  if (!data.is_object()) return std::nullopt;
  auto todos = data.find("todos");
  if (todos == data.end() || !todos->is_array()) return std::nullopt;
  TodoList list;
  auto next_id = data.find("nextId");
  if (next_id != data.end() && next_id->is_number_unsigned())
    list.next_id = next_id->get<uint64_t>();
  for (const json::Value& element : *todos) {
    if (!element.is_object()) return std::nullopt;
    auto id = element.find("id");
    auto text = element.find("text");
    if (id == element.end() || !id->is_number_unsigned()) return std::nullopt;
    if (text == element.end() || !text->is_string()) return std::nullopt;
    TodoItem item;
    item.id = id->get<uint64_t>();
    item.text = text->get<std::string>();
    auto done = element.find("done");
    item.done = done != element.end() && done->is_boolean()
                    ? done->get<bool>()
                    : is_string(element, "status", "completed");
    item.in_progress = is_string(element, "status", "in_progress");
    list.next_id = std::max(list.next_id, saturating_next(item.id));
    list.todos.push_back(std::move(item));
  }
  return list;
}

Status restore_todo_state() {
  json::Value query = json::Value::object();
  query["customTypes"] = json::Value::array({kEntryType});
  query["order"] = "newestFirst";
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
    auto entry_id = value.is_object() ? value.find("entryId") : value.end();
    if (value.is_object() && entry_id != value.end() && entry_id->is_string() &&
        !text::is_blank(entry_id->get<std::string>())) {
      std::lock_guard guard(state_lock());
      state().list = list;
      return ok_status();
    }
    reason = "AppendEntry returned no usable entryId";
  } else if (reply.error.kind == RuntimeFailure::HostFailure) {
    return fail("todo persistence failed: " + reply.error.message);
  } else {
    reason = reply.error.message;
  }
  std::string text = "todo append acknowledgement is unknown: " + reason +
                     "; explicitly reload the session before retrying";
  keep_error(text);
  return fail(std::move(text));
}

}  // namespace qel::todo
