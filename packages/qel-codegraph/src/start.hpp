#pragma once
// The start callbacks of the eight tools. The host passes a start callback
// no user value, so each tool has its own, binding the tool's name.
#include <cstdint>

#include "qel/sdk/abi.hpp"

namespace qel::codegraph {

#define QEL_CODEGRAPH_START(tool)                                                              \
  extern "C" uint64_t start_##tool(const abi::HostStr* call_id, const abi::HostStr* arguments, \
                                   abi::QelFreeFn free_arguments) noexcept;
QEL_CODEGRAPH_START(codegraph_search)
QEL_CODEGRAPH_START(codegraph_callers)
QEL_CODEGRAPH_START(codegraph_callees)
QEL_CODEGRAPH_START(codegraph_impact)
QEL_CODEGRAPH_START(codegraph_explore)
QEL_CODEGRAPH_START(codegraph_node)
QEL_CODEGRAPH_START(codegraph_status)
QEL_CODEGRAPH_START(codegraph_files)
#undef QEL_CODEGRAPH_START

extern "C" abi::PollResult run_codegraph_call_poll(uint64_t token, abi::QelUpdateFn on_update,
                                                   void* update_ctx) noexcept;

}  // namespace qel::codegraph
