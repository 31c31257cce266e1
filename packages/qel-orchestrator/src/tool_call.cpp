// The adapter sits on the SDK's worker calls. Two things are added here:
// progress travels in the status-0 poll text rather than through the host's
// update sink, and release waits for the call's worker thread, so nothing a
// call started outlives its release.
#include "tool_call.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "qel/json/json.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/worker_tool.hpp"

namespace qel::orchestrator {

namespace {

// Signalled once the call's body has returned (or thrown).
class EndSignal {
 public:
  void raise() {
    std::lock_guard guard(lock_);
    ended_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return ended_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;
};

class RaiseOnDrop {
 public:
  explicit RaiseOnDrop(std::shared_ptr<EndSignal> signal) : signal_(std::move(signal)) {}
  ~RaiseOnDrop() { signal_->raise(); }
  RaiseOnDrop(const RaiseOnDrop&) = delete;
  RaiseOnDrop& operator=(const RaiseOnDrop&) = delete;

 private:
  std::shared_ptr<EndSignal> signal_;
};

// Tokens of calls not yet released, with their end signals.
class EndSignals {
 public:
  void add(uint64_t token, std::shared_ptr<EndSignal> signal) {
    std::lock_guard guard(lock_);
    signals_[token] = std::move(signal);
  }
  std::shared_ptr<EndSignal> take(uint64_t token) {
    std::lock_guard guard(lock_);
    auto found = signals_.find(token);
    if (found == signals_.end()) return nullptr;
    auto signal = std::move(found->second);
    signals_.erase(found);
    return signal;
  }
  static EndSignals& instance() {
    static auto* signals = new EndSignals();
    return *signals;
  }

 private:
  std::mutex lock_;
  std::unordered_map<uint64_t, std::shared_ptr<EndSignal>> signals_;
};

const sdk::WorkerOptions& worker_options() {
  static const sdk::WorkerOptions options{0, "tool worker panicked",
                                          "unable to start tool worker: "};
  return options;
}

const sdk::WorkerPollTexts& poll_texts() {
  static const auto* texts = [] {
    auto* made = new sdk::WorkerPollTexts();
    made->texts.null_handle = "null package handle";
    made->texts.invalid_handle = "invalid or destroyed tool handle";
    made->texts.cancelled = "cancelled";
    made->texts.after_completion = "package tool polled after completion";
    made->cancel = sdk::CancelAnswer::FromWork;
    return made;
  }();
  return *texts;
}

struct ProgressCatch {
  std::optional<std::string> latest;
};

extern "C" void catch_progress(const abi::HostStr* text, void* ctx) noexcept {
  sdk::guarded("orchestrator progress", [&] {
    auto* caught = static_cast<ProgressCatch*>(ctx);
    caught->latest = sdk::string_from_host(text);
    sdk::free_result(text);
  });
}

}  // namespace

uint64_t start_package_call(const abi::HostStr* arguments, abi::QelFreeFn free_arguments,
                            ToolBody body) noexcept {
  return sdk::guarded("orchestrator tool start", [&]() -> uint64_t {
    auto ended = std::make_shared<EndSignal>();
    // The body's last copy goes when its thread ends, or at once when the
    // thread could not be created: either way release may stop waiting.
    auto raiser = std::make_shared<RaiseOnDrop>(ended);
    auto run = [body, raiser = std::move(raiser)](sdk::WorkerCall& call) {
      if (call.cancelled()) return sdk::ToolOutcome::failure("cancelled");
      ProgressSink progress = [&call](std::string text) { call.report_progress(std::move(text)); };
      return body(call.arguments(), call.cancel_flag(), progress);
    };
    const abi::HostStr no_id{nullptr, 0};
    const uint64_t token =
        sdk::start_worker_call(&no_id, arguments, free_arguments, worker_options(), std::move(run));
    if (token == 0) sdk::fatal("orchestrator: unable to start a tool call");
    EndSignals::instance().add(token, std::move(ended));
    return token;
  });
}

abi::PollResult package_tool_poll(uint64_t token, abi::QelUpdateFn, void*) noexcept {
  return sdk::guarded("orchestrator tool poll", [&] {
    ProgressCatch caught;
    abi::PollResult answer = sdk::worker_poll(token, catch_progress, &caught, poll_texts());
    if (answer.status == abi::kPollRunning && caught.latest) {
      sdk::free_result(&answer.text);
      answer.text = sdk::into_host_string(std::move(*caught.latest));
    }
    return answer;
  });
}

void package_tool_cancel(uint64_t token) noexcept {
  sdk::cancel_tool_call(token);
}

void package_tool_release(uint64_t token) noexcept {
  sdk::guarded("orchestrator tool release", [&] {
    auto ended = EndSignals::instance().take(token);
    sdk::release_tool_call(token);
    if (ended) ended->wait();
  });
}

}  // namespace qel::orchestrator
