#pragma once
// The tool-call adapter shared by the three tools: each call runs its body
// on a worker thread of its own; polls never wait for it.
#include <cstdint>

#include "kit.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/worker_tool.hpp"

namespace qel::orchestrator {

// Starts a call of `body`: copies the arguments (lossy UTF-8), hands the
// host's buffer back, and starts the worker. A set cancel flag seen before
// the body runs fails the call with "cancelled"; a throw out of the body
// fails it with "tool worker panicked".
uint64_t start_package_call(const abi::HostStr* arguments, abi::QelFreeFn free_arguments,
                            ToolBody body) noexcept;

// Status 0 answers carry the latest progress text sent since the previous
// poll (empty when none); a final answer drops any progress that came with
// it. The host's on_update sink is not used.
sdk::WorkerPollTexts package_poll_texts();
inline constexpr sdk::WorkerTool kPackageTool{"orchestrator tool poll", package_poll_texts};
// Raises the call's cancel flag; the body ends when it notices.
void package_tool_cancel(uint64_t token) noexcept;
// Raises the flag, ends the call and returns once its worker has ended.
void package_tool_release(uint64_t token) noexcept;

}  // namespace qel::orchestrator
