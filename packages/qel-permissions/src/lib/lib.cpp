// The deliverable's one export: registers the permissions tool. The host
// table is not kept; the tool never calls the host.
#include "permissions_tool.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"
#include "qel/sdk/tool_result.hpp"

namespace {

// Connects the permissions tool to the host: registration hands over the name, description,
// parameters and four call functions, and a poll then runs the lambda below on the call's
// arguments. An error from run_permissions_tool becomes a failed outcome, while its JSON text is
// wrapped as a tool result.
constexpr qel::sdk::SimpleTool kPermissionsTool{
    "permissions_tool_poll", [] { return qel::sdk::PollTexts::for_subject("permissions"); },
    [](const qel::json::Value& arguments) {
      auto output = qel::permissions::run_permissions_tool(arguments);
      if (!output) return qel::sdk::ToolOutcome::failure(output.error());
      return qel::sdk::ToolOutcome::success(qel::sdk::tool_result_json(*output));
    }};

// The table is checked before anything is registered through it. A refusal code is returned
// unchanged, and otherwise the status of register_tool is the result.
uint32_t register_permissions(const qel::abi::ToolHostTable* table) {
  if (uint32_t refused = qel::sdk::check_tool_table(table); refused != 0) return refused;
  return qel::sdk::register_tool(table, qel::permissions::permissions_tool_name(),
                                 qel::permissions::permissions_tool_description(),
                                 qel::permissions::permissions_tool_parameters(),
                                 qel::sdk::start_tool_call,
                                 qel::sdk::simple_tool_poll<kPermissionsTool>,
                                 qel::sdk::cancel_tool_call, qel::sdk::release_tool_call);
}

}  // namespace

QEL_PLUGIN_ENTRY(register_permissions)
