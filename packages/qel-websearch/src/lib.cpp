// The deliverable's one export: registers the websearch tool. The host
// table is not kept; the whole search runs inside the call's first poll.
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"
#include "websearch.hpp"
#include "websearch_tool.hpp"

namespace {

constexpr qel::sdk::SimpleTool kWebsearch{
    "websearch_poll", [] { return qel::sdk::PollTexts::for_subject("websearch"); },
    qel::websearch::run_websearch};

uint32_t register_websearch(const qel::abi::ToolHostTable* table) {
  if (uint32_t refused = qel::sdk::check_tool_table(table); refused != 0) return refused;
  return qel::sdk::register_tool(table, qel::websearch::tool_name(),
                                 qel::websearch::tool_description(), qel::websearch::tool_schema(),
                                 qel::sdk::start_tool_call, qel::sdk::simple_tool_poll<kWebsearch>,
                                 qel::sdk::cancel_tool_call, qel::sdk::release_tool_call);
}

}  // namespace

QEL_PLUGIN_ENTRY(register_websearch)
