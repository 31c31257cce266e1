// The deliverable's export: registers the eight code-graph tools. Each call
// runs on a worker thread of its own; polls only pick up its answer.
#include <string_view>

#include "call.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"
#include "qel/sdk/worker_tool.hpp"
#include "start.hpp"
#include "tool_defs.hpp"

namespace qel::codegraph {
namespace {

// `tool_name` is captured as a view and read later on the worker thread, so its characters must
// outlive the call. The start functions below pass a string literal, which does.
uint64_t start_codegraph_tool(std::string_view tool_name, const abi::HostStr* call_id,
                              const abi::HostStr* arguments, abi::QelFreeFn free_arguments) {
  static const sdk::WorkerOptions kOptions{0, "codegraph call failed: internal fault"};
  return sdk::start_worker_call(
      call_id, arguments, free_arguments, kOptions,
      [tool_name](sdk::WorkerCall& call) { return run_codegraph_call(call, tool_name); });
}

// Kept constexpr because it is passed as a template argument to `worker_tool_poll`. The cancelled
// text is the same one run_codegraph_call returns when it sees the flag, so change both together.
constexpr sdk::WorkerTool kCodegraphTool{
    "run_codegraph_call", [] {
      return sdk::WorkerPollTexts{
          sdk::PollTexts{"null codegraph handle", "invalid or destroyed tool handle",
                         "codegraph request cancelled", "codegraph polled after completion"},
          "", sdk::CancelAnswer::FromWork, "", true};
    }};

// Stops at the first tool the host refuses and returns that status; tools registered before it are
// not withdrawn here.
uint32_t register_codegraph_tools(const abi::ToolHostTable* table) {
  if (uint32_t refused = sdk::check_tool_table(table); refused != 0) return refused;
  for (const CodegraphToolSpec& spec : codegraph_tool_defs()) {
    // Only the start function differs by tool, since it binds the name; poll, cancel and release
    // are shared.
    const uint32_t status = sdk::register_tool(table, spec.name, spec.description, spec.schema,
                                               spec.start, sdk::worker_tool_poll<kCodegraphTool>,
                                               sdk::cancel_tool_call, sdk::release_tool_call);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace

// The argument is also turned into a string, so it must be spelled exactly as the tool name sent
// to the server: `codegraph_status` gives the guard label "start_codegraph_status".
#define QEL_CODEGRAPH_DEFINE_START(tool)                                      \
  QEL_CODEGRAPH_START_SIGNATURE(tool) {                                       \
    return sdk::guarded("start_" #tool, [&] {                                 \
      return start_codegraph_tool(#tool, call_id, arguments, free_arguments); \
    });                                                                       \
  }
QEL_CODEGRAPH_TOOLS(QEL_CODEGRAPH_DEFINE_START)
#undef QEL_CODEGRAPH_DEFINE_START

}  // namespace qel::codegraph

QEL_PLUGIN_ENTRY(qel::codegraph::register_codegraph_tools)
