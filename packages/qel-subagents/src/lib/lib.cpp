// The deliverable's one export: registers delegate_task, unless this
// process is itself a delegated child (children never delegate further).
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "delegate_args.hpp"
#include "delegate_definition.hpp"
#include "delegate_worker.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/registration.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"

namespace {

// The runtime entries of the latest registration; every call runs its
// actions with its own runtimeHandle as context.
qel::sdk::RuntimePair& delegation_host() {
  static auto* pair = new qel::sdk::RuntimePair();
  return *pair;
}

constexpr qel::sdk::WorkerTool kDelegateTaskTool{
    "delegate_task_poll", [] {
      return qel::sdk::WorkerPollTexts{
          qel::sdk::PollTexts{"invalid subagent handle", "invalid subagent handle",
                              "subagent cancelled", "subagent polled after completion"},
          "", qel::sdk::CancelAnswer::AtOnce, "subagent poll panicked"};
    }};

// The argument rules run in start: a call they refuse fails at its first
// poll and never gets a thread or a host action.
std::optional<std::string> refused_arguments(const qel::json::Value& arguments) {
  auto args = qel::subagents::parse_delegate_args(arguments);
  if (args) return std::nullopt;
  return args.error();
}

extern "C" uint64_t delegate_task_start(const qel::abi::HostStr* call_id,
                                        const qel::abi::HostStr* arguments,
                                        qel::abi::QelFreeFn free_arguments) noexcept {
  constexpr qel::sdk::WorkerOptions kOptions{
      0, "subagent worker panicked", "unable to start subagent worker: ", refused_arguments};
  auto host = delegation_host().link(nullptr);
  return qel::sdk::start_worker_call(
      call_id, arguments, free_arguments, kOptions,
      [host](qel::sdk::WorkerCall& call) { return qel::subagents::run_delegation(call, host); });
}

uint32_t register_delegate_task(const qel::abi::ToolHostTable* table) {
  if (uint32_t refused = qel::sdk::check_tool_table(table); refused != 0) return refused;
  const char* child = std::getenv("QEL_SUBAGENT_CHILD");
  if (child != nullptr && std::strcmp(child, "1") == 0) return qel::abi::kRegisterOk;
  delegation_host().keep(table);
  return qel::sdk::register_tool(table, qel::subagents::delegate_task_name(),
                                 qel::subagents::delegate_task_description(),
                                 qel::subagents::delegate_task_parameters(), delegate_task_start,
                                 qel::sdk::worker_tool_poll<kDelegateTaskTool>,
                                 qel::sdk::cancel_tool_call, qel::sdk::release_tool_call);
}

}  // namespace

QEL_PLUGIN_ENTRY(register_delegate_task)
