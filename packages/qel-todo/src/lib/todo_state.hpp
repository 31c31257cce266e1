#pragma once
// The to-do list of the session branch. The newest "todo-state" custom entry
// on the branch is the list; the process keeps a working copy that is read
// again before every operation and replaced after every acknowledged write.
// A restore error, once kept, blocks every operation until a host event
// restores the list.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/result.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::todo {

struct TodoItem {
  uint64_t id = 0;
  std::string text;
  bool done = false;
  bool in_progress = false;

  bool operator==(const TodoItem&) const = default;
};

struct TodoList {
  std::vector<TodoItem> todos;
  uint64_t next_id = 0;

  bool operator==(const TodoList&) const = default;
};

// "completed" when done (whatever the in-progress flag), else "in_progress"
// or "pending".
const char* todo_status_text(const TodoItem& item);

// Keeps the first registration's table; later ones leave it alone.
void keep_host_table(const abi::ToolHostTable* table);

// Serialises whole operations (one tool call, one command, one restore),
// runtime actions included. Taken after a call record's own lock.
std::mutex& operation_lock();

// {"todos":[...],"nextId":n}
json::Value todo_state_json(const TodoList& list);
// None when the data is not a readable state object.
std::optional<TodoList> parse_todo_state(const json::Value& data);

// The branch read again into the working copy. On failure the error is kept
// (replacing any kept before) and returned. Operation lock held.
Status restore_todo_state();
// The kept error without a host call, or a fresh restore and a copy of the
// list. Operation lock held.
Result<TodoList> current_todo_state();
// Appends the list as a new entry. Success only when the host acknowledged
// it with a usable entryId; then the working copy is replaced. An
// unacknowledged write keeps its error. Operation lock held.
Status persist_todo_state(const TodoList& list);

}  // namespace qel::todo
