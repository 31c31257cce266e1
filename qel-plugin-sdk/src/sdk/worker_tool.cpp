// The worker design. A call is one WorkerCall shared by the registry record
// and its thread; the thread never touches the record, and the record keeps
// the thread's handle for the release that waits for it.
#include "qel/sdk/worker_tool.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <system_error>
#include <utility>

#include "qel/platform/os_error.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/tool_arguments.hpp"
#include "qel/text/utf8.hpp"

namespace qel::sdk {

struct WorkerAccess {
  static const ReleasedFlag& released_flag(const WorkerCall& call) { return call.released_; }
  static void finish(WorkerCall& call, ToolOutcome outcome) {
    std::lock_guard guard(call.lock_);
    call.outcome_ = std::move(outcome);
  }
  struct Taken {
    std::optional<std::string> progress;
    std::optional<ToolOutcome> outcome;
  };
  static Taken take(WorkerCall& call, bool take_progress) {
    std::lock_guard guard(call.lock_);
    Taken taken;
    if (take_progress && call.progress_) {
      taken.progress = std::move(call.progress_);
      call.progress_.reset();
    }
    if (call.outcome_) {
      taken.outcome = std::move(call.outcome_);
      call.outcome_.reset();
    }
    return taken;
  }
};

namespace {

std::atomic<size_t> g_running_workers{0};

// The registry's record of one worker call.
struct WorkerRecord : CallRecordBase {
  explicit WorkerRecord(std::shared_ptr<WorkerCall> shared)
      : CallRecordBase(shared->cancel_flag(), WorkerAccess::released_flag(*shared)),
        call(std::move(shared)) {}
  const std::shared_ptr<WorkerCall> call;
  std::mutex state_lock;  // guards the two below
  bool completed = false;
  std::optional<pthread_t> thread;  // until release takes it to wait for it

  void await_stopped() override;
  // Only a record that was never released still holds its thread.
  ~WorkerRecord() override {
    if (thread) pthread_detach(*thread);
  }
};

// What the new thread owns.
struct WorkerPackage {
  std::shared_ptr<WorkerCall> call;
  WorkerBody body;
  std::string fault_text;
};

// A call the host never releases keeps its thread running past an unload
// of the plug-in; the library is therefore pinned for the life of the
// process once a worker starts.
void keep_plugin_loaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&keep_plugin_loaded), &info) != 0 &&
        info.dli_fname != nullptr) {
      // The handle is never closed: it is the pin.
      (void)dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
  });
}

size_t thread_stack_size(size_t requested) {
  if (requested == 0) return 0;
  const size_t minimum = PTHREAD_STACK_MIN;
  const long page = sysconf(_SC_PAGESIZE);
  const size_t page_size = page > 0 ? static_cast<size_t>(page) : 4096;
  size_t size = requested < minimum ? minimum : requested;
  return (size + page_size - 1) / page_size * page_size;
}

void* run_worker(void* raw) {
  guarded("worker thread", [&] {
    std::unique_ptr<WorkerPackage> package(static_cast<WorkerPackage*>(raw));
    const ActingForCall acting(WorkerAccess::released_flag(*package->call));
    ToolOutcome outcome = contained(ToolOutcome::failure(package->fault_text),
                                    [&] { return package->body(*package->call); });
    WorkerAccess::finish(*package->call, std::move(outcome));
    // The body's captures go with the package, on this thread, before the
    // worker counts as ended.
    package.reset();
  });
  g_running_workers.fetch_sub(1);
  return nullptr;
}

// Starts the joinable thread into `thread`; answers 0, or the error number
// when it cannot be created (the package is then still the caller's).
int start_thread(std::unique_ptr<WorkerPackage>& package, size_t stack_size, pthread_t& thread) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return error;
  int error = stack_size != 0 ? pthread_attr_setstacksize(&attributes, stack_size) : 0;
  if (error == 0) {
    g_running_workers.fetch_add(1);
    error = pthread_create(&thread, &attributes, run_worker, package.get());
    if (error == 0) {
      package.release();  // the thread owns it now
    } else {
      g_running_workers.fetch_sub(1);
    }
  }
  pthread_attr_destroy(&attributes);
  return error;
}

// A thread cannot wait for itself: a release made from inside the call's
// own work (a host that releases while serving its runtime action) lets the
// thread end alone.
void wait_for_thread(pthread_t thread) {
  if (pthread_equal(thread, pthread_self()) != 0) {
    pthread_detach(thread);
    return;
  }
  pthread_join(thread, nullptr);
}

void WorkerRecord::await_stopped() {
  std::optional<pthread_t> taken;
  {
    std::lock_guard guard(state_lock);
    taken = std::exchange(thread, std::nullopt);
  }
  if (taken) wait_for_thread(*taken);
}

}  // namespace

WorkerCall::WorkerCall(std::string call_id, json::Value arguments)
    : call_id_(std::move(call_id)),
      arguments_(std::move(arguments)),
      cancel_(std::make_shared<std::atomic<bool>>(false)),
      released_(std::make_shared<std::atomic<bool>>(false)) {}

void WorkerCall::report_progress(std::string text) {
  std::lock_guard guard(lock_);
  progress_ = std::move(text);
}

uint64_t start_worker_call(const abi::HostStr* call_id, const abi::HostStr* arguments_json,
                           abi::QelFreeFn free_arguments, const WorkerOptions& options,
                           WorkerBody body) noexcept {
  json::Value arguments;
  try {
    arguments = take_tool_arguments(arguments_json, free_arguments);
  } catch (...) {
    // The copy failed before the hand-back: the buffer still goes back.
    release_host_buffer(arguments_json->ptr, arguments_json->len, free_arguments);
    return 0;
  }
  try {
    keep_plugin_loaded();
    auto call = std::make_shared<WorkerCall>(string_from_host(call_id), std::move(arguments));
    auto record = std::make_shared<WorkerRecord>(call);
    if (options.check != nullptr) {
      if (std::optional<std::string> refused = options.check(call->arguments())) {
        WorkerAccess::finish(*call, ToolOutcome::failure(std::move(*refused)));
        return HandleRegistry::instance().insert(record);
      }
    }
    auto package = std::make_unique<WorkerPackage>(
        WorkerPackage{std::move(call), std::move(body), std::string(options.fault_text)});
    pthread_t thread;
    if (int error = start_thread(package, thread_stack_size(options.stack_size), thread);
        error != 0) {
      if (options.start_failure.empty()) return 0;
      WorkerAccess::finish(*record->call, ToolOutcome::failure(std::string(options.start_failure) +
                                                               platform::os_error_text(error)));
      return HandleRegistry::instance().insert(record);
    }
    record->thread = thread;
    try {
      return HandleRegistry::instance().insert(record);
    } catch (...) {
      // The thread runs already and nobody will release the call: it is
      // told to stop, and its end is waited for as a release would.
      record->request_cancel();
      record->await_stopped();
      return 0;
    }
  } catch (...) {
    return 0;
  }
}

namespace {

abi::PollResult poll_worker_record(uint64_t token, abi::QelUpdateFn on_update, void* update_ctx,
                                   const WorkerPollTexts& texts) {
  if (token == 0) return poll_answer(abi::kPollFailed, texts.texts.null_handle);
  auto record = HandleRegistry::instance().get_as<WorkerRecord>(token);
  if (!record) return poll_answer(abi::kPollFailed, texts.texts.invalid_handle);
  if (texts.cancel == CancelAnswer::AtOnce && record->cancelled()) {
    return poll_answer(abi::kPollFailed, texts.texts.cancelled);
  }
  WorkerAccess::Taken taken;
  {
    std::lock_guard guard(record->state_lock);
    if (record->completed) {
      const bool cancelled = texts.cancelled_after_completion && record->cancelled();
      return poll_answer(abi::kPollFailed,
                         cancelled ? texts.texts.cancelled : texts.texts.after_completion);
    }
    taken =
        WorkerAccess::take(*record->call, texts.progress_in_running_text || on_update != nullptr);
    if (taken.outcome) record->completed = true;
  }
  if (taken.progress && texts.progress_in_running_text) {
    if (!taken.outcome) return poll_answer(abi::kPollRunning, text::utf8_lossy(*taken.progress));
  } else if (taken.progress) {
    const abi::HostStr progress = into_host_string(std::move(*taken.progress));
    on_update(&progress, update_ctx);
  }
  if (taken.outcome) return poll_answer(std::move(*taken.outcome));
  return poll_answer(abi::kPollRunning, texts.running);
}

}  // namespace

abi::PollResult worker_poll(uint64_t token, abi::QelUpdateFn on_update, void* update_ctx,
                            const WorkerPollTexts& texts) {
  if (texts.poll_fault.empty()) return poll_worker_record(token, on_update, update_ctx, texts);
  try {
    return poll_worker_record(token, on_update, update_ctx, texts);
  } catch (...) {
    if (auto record = HandleRegistry::instance().get_as<WorkerRecord>(token)) {
      std::lock_guard guard(record->state_lock);
      record->completed = true;
    }
    return poll_answer(abi::kPollFailed, texts.poll_fault);
  }
}

size_t running_worker_threads() {
  return g_running_workers.load();
}

}  // namespace qel::sdk
