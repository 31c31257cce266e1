#pragma once
// The subagent tool: one task handed to a fresh child run of the host
// program, and the choice of the child's provider and model that dispatch
// shares.
#include <optional>
#include <string>

#include "kit.hpp"

namespace qel::orchestrator {

// The provider and model a child run is started with; an absent member
// leaves the matching option off the child's command line.
struct ChildSelection {
  std::optional<std::string> provider;
  std::optional<std::string> model;
};

// The calling session's provider and model, asked of the host (runtime
// action 23) with the call's runtimeHandle as context. Every failure (no
// host, no handle, a refusal, an unreadable reply) gives an empty selection.
ChildSelection lookup_execution_context(const json::Value& arguments);

// An explicit provider wins with the explicit model (or none); an explicit
// model alone goes without a provider; otherwise the context's pair.
ChildSelection resolve_child_selection(const ChildSelection& context,
                                       const std::optional<std::string>& provider,
                                       const std::optional<std::string>& model);

// The subagent body under the ToolBody contract (kit.hpp).
sdk::ToolOutcome run_subagent_tool(const json::Value& arguments, const sdk::CancelFlag& cancel,
                                   const ProgressSink& progress);

}  // namespace qel::orchestrator
