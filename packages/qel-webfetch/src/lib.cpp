// The deliverable's one export: registers the webfetch tool. The host
// table is not kept; the whole fetch runs inside the call's first poll, and
// a failed fetch is a finished call that says why.
#include "fetch.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"
#include "webfetch_tool.hpp"

namespace {

constexpr qel::sdk::SimpleTool kWebfetch{
    "webfetch_poll", [] { return qel::sdk::PollTexts::for_subject("webfetch"); },
    [](const qel::json::Value& arguments) {
      return qel::sdk::ToolOutcome::success(qel::webfetch::run_webfetch(arguments));
    }};

uint32_t register_webfetch(const qel::abi::ToolHostTable* table) {
  if (uint32_t refused = qel::sdk::check_tool_table(table); refused != 0) return refused;
  return qel::sdk::register_tool(table, qel::webfetch::tool_name(),
                                 qel::webfetch::tool_description(), qel::webfetch::tool_schema(),
                                 qel::sdk::start_tool_call, qel::sdk::simple_tool_poll<kWebfetch>,
                                 qel::sdk::cancel_tool_call, qel::sdk::release_tool_call);
}

}  // namespace

QEL_PLUGIN_ENTRY(register_webfetch)
