#pragma once
// The todo tool's definition, its one run per call, the rendering of the
// list and the todos command.
#include <optional>
#include <string>

#include "qel/json/json.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/poll_answer.hpp"
#include "todo_state.hpp"

namespace qel::todo {

const char* todo_tool_name();
const char* todo_tool_description();
// The compact parameters schema.
std::string todo_tool_parameters();

// "No todos", or the header line and one line per shown item.
std::string render_todos(const TodoList& list, bool include_done);
// {"content":[{"type":"text","text":...}],"details":{state,"action"[,"error"]}}
std::string todo_result(const std::string& action, const TodoList& list, const std::string& text,
                        const std::optional<std::string>& error);

// One tool call's work, under the operation lock.
sdk::ToolOutcome run_todo_tool(const json::Value& arguments);
// The todos command: 1 without a reply slot, else 0 with the reply written.
uint32_t run_todos_command(abi::HostStr* reply);

}  // namespace qel::todo
