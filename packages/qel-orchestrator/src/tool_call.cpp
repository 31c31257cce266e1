// The adapter sits on the SDK's worker calls, whose release waits for the
// call's worker thread, so nothing a call started outlives its release.
// Progress travels in the status-0 poll text rather than through the host's
// update sink.
#include "tool_call.hpp"

#include <memory>

#include "qel/json/json.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/worker_tool.hpp"

namespace qel::orchestrator {

namespace {

const sdk::WorkerOptions& worker_options() {
  static const sdk::WorkerOptions options{0, "tool worker panicked",
                                          "unable to start tool worker: "};
  return options;
}

}  // namespace

sdk::WorkerPollTexts package_poll_texts() {
  return sdk::WorkerPollTexts{.texts = {"null package handle", "invalid or destroyed tool handle",
                                        "cancelled", "package tool polled after completion"},
                              .cancel = sdk::CancelAnswer::FromWork,
                              .progress_in_running_text = true};
}

uint64_t start_package_call(const abi::HostStr* arguments, abi::QelFreeFn free_arguments,
                            ToolBody body) noexcept {
  return sdk::guarded("orchestrator tool start", [&]() -> uint64_t {
    auto run = [body](sdk::WorkerCall& call) {
      if (call.cancelled()) return sdk::ToolOutcome::failure("cancelled");
      ProgressSink progress = [&call](std::string text) { call.report_progress(std::move(text)); };
      return body(call.arguments(), call.cancel_flag(), progress);
    };
    const abi::HostStr no_id{nullptr, 0};
    const uint64_t token =
        sdk::start_worker_call(&no_id, arguments, free_arguments, worker_options(), std::move(run));
    if (token == 0) sdk::fatal("orchestrator: unable to start a tool call");
    return token;
  });
}

void package_tool_cancel(uint64_t token) noexcept {
  sdk::cancel_tool_call(token);
}

void package_tool_release(uint64_t token) noexcept {
  sdk::release_tool_call(token);
}

}  // namespace qel::orchestrator
