#pragma once
// One code-graph tool call from its arguments to its final answer: the
// project directory, the index prepared with init and sync, the server
// started, one exchange with it and the server torn down.
#include <string_view>

#include "qel/sdk/worker_tool.hpp"

namespace qel::codegraph {

// The scoped npm package that ships the program, for the not-found text.
#ifndef QEL_CODEGRAPH_PACKAGE
#define QEL_CODEGRAPH_PACKAGE "@colbymchenry/codegraph"
#endif

sdk::ToolOutcome run_codegraph_call(sdk::WorkerCall& call, std::string_view tool_name);

}  // namespace qel::codegraph
