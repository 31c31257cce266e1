// The deliverable's one export: the codemode tool. Each call runs on a
// worker thread of its own, which runs the script in an engine process of
// its own (relay/relay.hpp) and relays its host requests; polls only pick
// up its outcome, and release waits for it to end.
#include <chrono>

#include "../relay/bridge.hpp"
#include "../relay/relay.hpp"
#include "../wire/catalog.hpp"
#include "arguments.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/handle_registry.hpp"
#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"
#include "qel/sdk/worker_tool.hpp"
#include "tool_definition.hpp"
#include "tool_result.hpp"

namespace qel::codemode {

namespace {

sdk::RuntimePair& host_entries() {
  // Never deleted, so static destruction at process exit cannot take the table from a worker that
  // is still running.
  static auto* pair = new sdk::RuntimePair();
  return *pair;
}

// Bad arguments, a bridge that does not open and a failed catalog request end as a tool failure.
// Once a run has an outcome, even a cancelled one, it goes back as success, and the envelope from
// build_codemode_result says whether the script failed.
sdk::ToolOutcome run_codemode(sdk::WorkerCall& call) {
  auto request = parse_codemode_request(call.arguments());
  if (!request) return sdk::ToolOutcome::failure(request.error());
  auto bridge = open_tool_program_bridge(host_entries().link(nullptr), call.arguments());
  if (!bridge) return sdk::ToolOutcome::failure(bridge.error());
  // The callback holds its own share of the bridge, so a copy of it stays usable for as long as
  // that copy lives.
  std::shared_ptr<const ToolProgramBridge> shared = *bridge;
  HostRequest host = [shared](json::Value request) {
    return tool_program_call(*shared, std::move(request));
  };
  if (const auto* list = std::get_if<ListRequest>(&*request)) {
    auto page = list_catalog_page(host, list->offset, list->limit);
    if (!page) return sdk::ToolOutcome::failure(page.error());
    return sdk::ToolOutcome::success(build_codemode_result(std::move(*page)));
  }
  const auto& execute = std::get<ExecuteRequest>(*request);
  // The clock starts before the catalog is fetched, so that time counts against the script: with
  // timeoutMs 30000 and a fetch of 200 ms, 29800 ms remain. A steady clock keeps the deadline
  // unmoved when the wall clock is set.
  const auto started = std::chrono::steady_clock::now();
  // A call cancelled before its script starts asks the host nothing.
  if (call.cancel_flag() && call.cancel_flag()->load()) {
    return sdk::ToolOutcome::success(build_codemode_result(outcome_without_engine(
        "cancelled", "codemode cancelled", json::Value::array(), json::Value::array(), 0)));
  }
  // This first page is fetched before the engine is involved, so a host that cannot answer fails
  // the call without any script having run. The page then goes to run_isolated along with the
  // code.
  auto handshake = list_catalog_page(host, 0, 32);
  if (!handshake) return sdk::ToolOutcome::failure(handshake.error());
  const auto deadline = started + std::chrono::milliseconds(execute.timeout_ms);
  json::Value outcome = run_isolated(execute.code, deadline, host, call.cancel_flag(), *handshake);
  return sdk::ToolOutcome::success(build_codemode_result(std::move(outcome)));
}

constexpr sdk::WorkerTool kCodemodeTool{
    "codemode_poll", [] {
      return sdk::WorkerPollTexts{
          .texts = {"invalid codemode handle", "invalid codemode handle", "codemode cancelled",
                    "codemode polled after completion"},
          .cancel = sdk::CancelAnswer::FromWork,
          .poll_fault = "codemode poll panicked"};
    }};

// The host calls this through a C function pointer, and noexcept keeps a C++ exception from
// unwinding into it.
extern "C" uint64_t codemode_start(const abi::HostStr* call_id, const abi::HostStr* arguments,
                                   abi::QelFreeFn free_arguments) noexcept {
  constexpr sdk::WorkerOptions kOptions{sdk::kWorkerStack2MiB,
                                        "codemode worker panicked; no calls retried"};
  return sdk::start_worker_call(call_id, arguments, free_arguments, kOptions, run_codemode);
}

uint32_t register_codemode(const abi::ToolHostTable* table) {
  if (uint32_t refused = sdk::check_tool_table(table); refused != 0) return refused;
  // The table is kept after its check and before the registration: a call could start once the
  // tool is registered, and run_codemode takes its link to the host from here. A refused table is
  // never stored.
  host_entries().keep(table);
  return sdk::register_tool(table, "codemode", codemode_description(), codemode_parameters(),
                            codemode_start, sdk::worker_tool_poll<kCodemodeTool>,
                            sdk::cancel_tool_call, sdk::release_tool_call);
}

}  // namespace

}  // namespace qel::codemode

QEL_PLUGIN_ENTRY(qel::codemode::register_codemode)
