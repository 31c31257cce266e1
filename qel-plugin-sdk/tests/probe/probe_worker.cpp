// A worker-style call with a record type of its own: the first poll reports
// progress (status 0), the second finishes. The cancel flag is made before
// the record, as a worker thread that must hold it early would need.
#include <mutex>

#include "probe.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/tools.hpp"

namespace qel::probe {

namespace {

struct ProbeWorkerCall : sdk::CallRecordBase {
  std::mutex lock;
  int polls = 0;
  bool finished = false;
};

}  // namespace

extern "C" uint64_t probe_worker_start(const HostStr*, const HostStr* arguments_json,
                                       QelFreeFn free_arguments) {
  return sdk::guarded("probe_worker_start", [&] {
    sdk::take_tool_arguments(arguments_json, free_arguments);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    return sdk::HandleRegistry::instance().insert(std::make_shared<ProbeWorkerCall>(),
                                                  std::move(flag));
  });
}

extern "C" PollResult probe_worker_poll(uint64_t token, QelUpdateFn on_update, void* update_ctx) {
  return sdk::guarded("probe_worker_poll", [&] {
    if (token == 0) return sdk::poll_answer(kPollFailed, "null probe worker handle");
    auto call = sdk::HandleRegistry::instance().get_as<ProbeWorkerCall>(token);
    if (!call) return sdk::poll_answer(kPollFailed, "invalid or destroyed tool handle");
    std::lock_guard guard(call->lock);
    if (call->cancelled()) return sdk::poll_answer(kPollFailed, "probe worker cancelled");
    if (call->finished) {
      return sdk::poll_answer(kPollFailed, "probe worker polled after completion");
    }
    if (call->polls++ == 0) {
      if (on_update != nullptr) {
        const HostStr progress = sdk::into_host_string("probe worker progress");
        on_update(&progress, update_ctx);
      }
      return sdk::poll_answer(kPollRunning, "working");
    }
    call->finished = true;
    return sdk::poll_answer(kPollDone, sdk::tool_result_json("probe worker done"));
  });
}

}  // namespace qel::probe
