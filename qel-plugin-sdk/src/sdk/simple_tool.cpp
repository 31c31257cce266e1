// The simple design's callbacks and poll. The tool runs inside the first
// poll, under the record's lock, so two concurrent polls of one call can
// never both run it.
#include "qel/sdk/simple_tool.hpp"

#include "qel/sdk/guard.hpp"
#include "qel/sdk/tool_arguments.hpp"

namespace qel::sdk {

// The returned token is how poll, cancel and release find the record again. Arguments that do not
// parse do not fail the start: the record then holds JSON null.
extern "C" uint64_t start_tool_call(const abi::HostStr* /*call_id*/,
                                    const abi::HostStr* arguments_json,
                                    abi::QelFreeFn free_arguments) noexcept {
  return guarded("start_tool_call", [&] {
    auto record =
        std::make_shared<ToolCallRecord>(take_tool_arguments(arguments_json, free_arguments));
    return HandleRegistry::instance().insert(std::move(record));
  });
}

extern "C" void cancel_tool_call(uint64_t token) noexcept {
  guarded("cancel_tool_call", [&] {
    // The state lock is not taken here, because simple_poll holds it for the whole run and a
    // cancel would have to wait until the tool had finished.
    if (auto record = HandleRegistry::instance().get(token)) record->request_cancel();
  });
}

extern "C" void release_tool_call(uint64_t token) noexcept {
  guarded("release_tool_call", [&] {
    if (auto record = HandleRegistry::instance().release(token)) record->await_stopped();
  });
}

abi::PollResult simple_poll(uint64_t token, const PollTexts& texts, CancelMarks cancel_marks,
                            const SimpleRun& run) {
  return guarded("simple_poll", [&] {
    if (token == 0) return poll_answer(abi::kPollFailed, texts.null_handle);
    auto record = HandleRegistry::instance().get_as<ToolCallRecord>(token);
    if (!record) return poll_answer(abi::kPollFailed, texts.invalid_handle);

    std::lock_guard guard(record->state_lock);
    // Tested before completion, so a cancelled call answers with the cancelled text even if it has
    // already completed.
    if (record->cancelled()) {
      if (cancel_marks == CancelMarks::Completed) record->completed = true;
      return poll_answer(abi::kPollFailed, texts.cancelled);
    }
    if (record->completed) return poll_answer(abi::kPollFailed, texts.after_completion);
    // Set before the run, so a run that throws is not repeated: the next poll of an uncancelled
    // call gets the after-completion text.
    record->completed = true;
    return poll_answer(run(record->arguments));
  });
}

}  // namespace qel::sdk
