// The probe's worker-design tool. What the work does is chosen by the
// arguments:
//   {"progress": ["a", "b"]}   offers each text as progress, in order
//   {"until_cancelled": true}  runs until the call is cancelled or released
//   {"action": code}           makes that runtime action from the work's thread
//                              (after the cancel, with until_cancelled), with
//                              the table's runtime_ctx or, with "asCall": true,
//                              the call's runtimeHandle; "times": n makes it
//                              n times, stopping at the first failure
//   {"throw": "text"}          throws out of the work
//   {"reportTo": path}         writes the outcome's text to that file as the
//                              work ends (its end is seen after a release)
// and the result's details report the call id, the arguments, whether the
// call was cancelled and the size of the work's stack.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "probe.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/runtime_action.hpp"
#include "qel/sdk/tool_result.hpp"
#include "qel/sdk/worker_tool.hpp"

namespace qel::probe {

namespace {

size_t own_stack_size() {
  pthread_attr_t attributes;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return size;
}

sdk::ToolOutcome run_work(sdk::WorkerCall& call) {
  const json::Value& arguments = call.arguments();
  if (const std::string fault = json::string_member_or(arguments, "throw", ""); !fault.empty()) {
    throw std::runtime_error(fault);
  }
  if (!arguments.is_object()) return sdk::ToolOutcome::failure("probe arguments must be an object");
  if (const json::Value* progress = json::find_member(arguments, "progress")) {
    for (const auto& text : *progress) call.report_progress(text.get<std::string>());
  }
  if (arguments.value("until_cancelled", false)) {
    while (!call.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  json::Value details = json::Value::object();
  if (const json::Value* action = json::find_member(arguments, "action")) {
    std::optional<sdk::RuntimeLink> link = probe_host().once.link();
    if (link && arguments.value("asCall", false)) {
      const json::Value* context = json::find_member(arguments, "__qel");
      const json::Value* handle =
          context != nullptr ? json::find_member(*context, "runtimeHandle") : nullptr;
      link->runtime_ctx = handle != nullptr && handle->is_number_unsigned()
                              ? reinterpret_cast<void*>(handle->get<uintptr_t>())
                              : nullptr;
    }
    for (uint32_t made = 0; made < arguments.value("times", 1u); ++made) {
      auto reply = sdk::call_runtime_action(link, abi::RuntimeAction{action->get<uint32_t>()},
                                            arguments.value("request", json::Value::object()),
                                            sdk::RuntimeTexts{"probe runtime is unavailable"});
      if (!reply) return sdk::ToolOutcome::failure(reply.error());
      details["reply"] = *reply;
    }
  }
  details["callId"] = call.call_id();
  details["cancelled"] = call.cancelled();
  details["stack"] = own_stack_size();
  return sdk::ToolOutcome::success(sdk::tool_result_json("probe worker done", details));
}

sdk::ToolOutcome run_worker(sdk::WorkerCall& call) {
  sdk::ToolOutcome outcome = run_work(call);
  const std::string report_to = json::string_member_or(call.arguments(), "reportTo", "");
  if (!report_to.empty()) {
    // Renamed into place whole, so a reader never sees half of it.
    std::ofstream(report_to + ".part") << outcome.text;
    std::rename((report_to + ".part").c_str(), report_to.c_str());
  }
  return outcome;
}

sdk::WorkerPollTexts worker_texts() {
  return sdk::WorkerPollTexts{sdk::PollTexts::for_subject("probe worker"), "",
                              sdk::CancelAnswer::FromWork, ""};
}

}  // namespace

constexpr sdk::WorkerTool kProbeWorker{"probe_worker_poll", worker_texts};

extern "C" uint64_t probe_worker_start(const abi::HostStr* call_id,
                                       const abi::HostStr* arguments_json,
                                       abi::QelFreeFn free_arguments) noexcept {
  constexpr sdk::WorkerOptions kOptions{sdk::kWorkerStack2MiB, "probe worker panicked"};
  return sdk::start_worker_call(call_id, arguments_json, free_arguments, kOptions, run_worker);
}

}  // namespace qel::probe
