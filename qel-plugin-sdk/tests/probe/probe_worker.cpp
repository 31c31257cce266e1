// A worker-style call with a record type of its own: the first poll reports
// progress (status 0), the second finishes. The cancel flag is made before
// the record, as a worker thread that must hold it early would need.
#include <mutex>

#include "probe.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/handle_registry.hpp"
#include "qel/sdk/poll_answer.hpp"
#include "qel/sdk/tool_arguments.hpp"
#include "qel/sdk/tool_result.hpp"

namespace qel::probe {

namespace {

struct ProbeWorkerCall : sdk::CallRecordBase {
  explicit ProbeWorkerCall(sdk::CancelFlag flag) : CallRecordBase(std::move(flag)) {}
  std::mutex lock;
  int polls = 0;
  bool finished = false;
};

}  // namespace

extern "C" uint64_t probe_worker_start(const abi::HostStr*, const abi::HostStr* arguments_json,
                                       abi::QelFreeFn free_arguments) noexcept {
  return sdk::guarded("probe_worker_start", [&] {
    sdk::take_tool_arguments(arguments_json, free_arguments);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    return sdk::HandleRegistry::instance().insert(
        std::make_shared<ProbeWorkerCall>(std::move(flag)));
  });
}

extern "C" abi::PollResult probe_worker_poll(uint64_t token, abi::QelUpdateFn on_update,
                                             void* update_ctx) noexcept {
  return sdk::guarded("probe_worker_poll", [&] {
    if (token == 0) return sdk::poll_answer(abi::kPollFailed, "null probe worker handle");
    auto call = sdk::HandleRegistry::instance().get_as<ProbeWorkerCall>(token);
    if (!call) return sdk::poll_answer(abi::kPollFailed, "invalid or destroyed tool handle");
    std::lock_guard guard(call->lock);
    if (call->cancelled()) return sdk::poll_answer(abi::kPollFailed, "probe worker cancelled");
    if (call->finished) {
      return sdk::poll_answer(abi::kPollFailed, "probe worker polled after completion");
    }
    if (call->polls++ == 0) {
      if (on_update != nullptr) {
        const abi::HostStr progress = sdk::into_host_string("probe worker progress");
        on_update(&progress, update_ctx);
      }
      return sdk::poll_answer(abi::kPollRunning, "working");
    }
    call->finished = true;
    return sdk::poll_answer(abi::kPollDone, sdk::tool_result_json("probe worker done"));
  });
}

}  // namespace qel::probe
