// The deliverable's one export: registers the edit tool. Nothing of the host
// table is kept; only its version, size and register_tool slot are read.
#include "edit_definition.hpp"
#include "edit_tool.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"

namespace {

// The edit poll leaves the completed flag alone on cancel, so every later
// poll of a cancelled call answers the same.
constexpr qel::sdk::SimpleTool kEditTool{
    "edit poll",
    [] {
      return qel::sdk::PollTexts{"null edit handle", "invalid or destroyed tool handle",
                                 "edit cancelled", "edit polled after completion"};
    },
    qel::edit::edit_tool_handler, qel::sdk::CancelMarks::Nothing};

uint32_t register_edit(const qel::abi::ToolHostTable* table) {
  if (uint32_t refused = qel::sdk::check_tool_table(table); refused != 0) return refused;
  return qel::sdk::register_tool(table, qel::edit::edit_tool_name(),
                                 qel::edit::edit_tool_description(),
                                 qel::edit::edit_tool_parameters(), qel::sdk::start_tool_call,
                                 qel::sdk::simple_tool_poll<kEditTool>, qel::sdk::cancel_tool_call,
                                 qel::sdk::release_tool_call);
}

}  // namespace

QEL_PLUGIN_ENTRY(register_edit)
