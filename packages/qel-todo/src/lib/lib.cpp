// The deliverable's one export: the todo tool, the todos command and the
// restore on the session-start and session-change events.
#include "qel/sdk/entry.hpp"
#include "qel/sdk/events.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/registration.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"
#include "todo_state.hpp"
#include "todo_tool.hpp"

namespace {

// Serves as a template argument of simple_tool_poll in register_todo, so it must be a compile-time
// constant; the lambda therefore captures nothing.
constexpr qel::sdk::SimpleTool kTodoTool{"todo_tool_poll",
                                         [] { return qel::sdk::PollTexts::for_subject("todo"); },
                                         qel::todo::run_todo_tool};

// The function is noexcept, so an exception leaving it would end the process; the work runs inside
// guarded for that reason. The command's argument string is ignored.
extern "C" uint32_t todos_command_handler(const qel::abi::HostStr*, qel::abi::HostStr* reply,
                                          void*) noexcept {
  return qel::sdk::guarded("todos_command_handler",
                           [&] { return qel::todo::run_todos_command(reply); });
}

extern "C" uint32_t todo_event_handler(const qel::abi::HostEvent* event, void*) noexcept {
  return qel::sdk::guarded("todo_event_handler", [&]() -> uint32_t {
    // A missing event and any other event kind count as handled and return 0; only a failed
    // restore returns 1.
    if (event == nullptr) return 0;
    const qel::abi::EventKind kind = qel::sdk::event_kind(event);
    if (kind != qel::abi::EventKind::SessionStart && kind != qel::abi::EventKind::SessionChange)
      return 0;
    // Held until the restore has finished, so it cannot interleave with other work that takes the
    // same lock.
    std::lock_guard operation(qel::todo::operation_lock());
    return qel::todo::restore_todo_state().ok() ? 0 : 1;
  });
}

// The table is checked before anything uses it, and kept before the handlers are subscribed, so it
// is in place when the first event arrives.
uint32_t register_todo(const qel::abi::ToolHostTable* table) {
  if (uint32_t refused = qel::sdk::check_tool_table(table); refused != 0) return refused;
  qel::todo::keep_host_table(table);
  for (qel::abi::EventKind kind :
       {qel::abi::EventKind::SessionStart, qel::abi::EventKind::SessionChange}) {
    auto status = qel::sdk::subscribe(table, kind, todo_event_handler, nullptr);
    // Only a status that is present and nonzero refuses the plug-in; an absent one lets
    // registration go on. The command's status is dropped further down, so the tool can register
    // without the command.
    if (status && *status != 0) return qel::abi::kRegisterRefused;
  }
  (void)qel::sdk::register_command(table, "todos", "Show todos on the current session branch",
                                   todos_command_handler);
  return qel::sdk::register_tool(table, qel::todo::todo_tool_name(),
                                 qel::todo::todo_tool_description(),
                                 qel::todo::todo_tool_parameters(), qel::sdk::start_tool_call,
                                 qel::sdk::simple_tool_poll<kTodoTool>, qel::sdk::cancel_tool_call,
                                 qel::sdk::release_tool_call);
}

}  // namespace

QEL_PLUGIN_ENTRY_CONTAINED(register_todo)
