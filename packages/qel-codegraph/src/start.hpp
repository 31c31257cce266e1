#pragma once
// The start callbacks of the eight tools. The host passes a start callback
// no user value, so each tool has its own, binding the tool's name.
#include <cstdint>

#include "qel/sdk/abi.hpp"

namespace qel::codegraph {

// Applies `X` to the name of each tool.
#define QEL_CODEGRAPH_TOOLS(X) \
  X(codegraph_search)          \
  X(codegraph_callers)         \
  X(codegraph_callees)         \
  X(codegraph_impact)          \
  X(codegraph_explore)         \
  X(codegraph_node)            \
  X(codegraph_status)          \
  X(codegraph_files)

#define QEL_CODEGRAPH_START_SIGNATURE(tool)                                                    \
  extern "C" uint64_t start_##tool(const abi::HostStr* call_id, const abi::HostStr* arguments, \
                                   abi::QelFreeFn free_arguments) noexcept

#define QEL_CODEGRAPH_DECLARE_START(tool) QEL_CODEGRAPH_START_SIGNATURE(tool);
QEL_CODEGRAPH_TOOLS(QEL_CODEGRAPH_DECLARE_START)
#undef QEL_CODEGRAPH_DECLARE_START

}  // namespace qel::codegraph
