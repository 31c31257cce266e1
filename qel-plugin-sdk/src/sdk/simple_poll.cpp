// The poll contract every tool shares, in the form of the simple design:
// the tool runs inside the first poll, under the record's lock, so two
// concurrent polls of one call can never both run it.
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/tools.hpp"

namespace qel::sdk {

PollTexts PollTexts::for_subject(std::string_view subject) {
  const std::string word(subject);
  return PollTexts{"null " + word + " handle", "invalid or destroyed tool handle",
                   word + " cancelled", word + " polled after completion"};
}

PollResult poll_answer(uint32_t status, std::string text) {
  PollResult result{};
  result.status = status;
  result.text = into_host_string(std::move(text));
  return result;
}

PollResult simple_poll(uint64_t token, const PollTexts& texts, CancelMarks cancel_marks,
                       const std::function<ToolOutcome(const json::Value& arguments)>& run) {
  return guarded("poll", [&] {
    if (token == 0) return poll_answer(kPollFailed, texts.null_handle);
    auto record = HandleRegistry::instance().get_as<ToolCallRecord>(token);
    if (!record) return poll_answer(kPollFailed, texts.invalid_handle);

    std::lock_guard guard(record->state_lock);
    if (record->cancelled()) {
      if (cancel_marks == CancelMarks::Completed) record->completed = true;
      return poll_answer(kPollFailed, texts.cancelled);
    }
    if (record->completed) return poll_answer(kPollFailed, texts.after_completion);
    record->completed = true;
    ToolOutcome outcome = run(record->arguments);
    return poll_answer(outcome.done ? kPollDone : kPollFailed, std::move(outcome.text));
  });
}

}  // namespace qel::sdk
