/*
 * Builds the poll results handed to the host; a tool outcome becomes either done or failed, never
 * running.
 */
#include "qel/sdk/poll_answer.hpp"

#include "qel/sdk/boundary.hpp"

namespace qel::sdk {

abi::PollResult poll_answer(abi::PollStatus status, std::string text) {
  abi::PollResult result{};
  result.status = status;
  result.text = into_host_string(std::move(text));
  return result;
}

abi::PollResult poll_answer(ToolOutcome outcome) {
  return poll_answer(outcome.done ? abi::kPollDone : abi::kPollFailed, std::move(outcome.text));
}

PollTexts PollTexts::for_subject(std::string_view subject) {
  // Subject "probe" gives "null probe handle" and "probe cancelled"; the invalid-handle text is
  // the same for every subject.
  const std::string word(subject);
  return PollTexts{"null " + word + " handle", "invalid or destroyed tool handle",
                   word + " cancelled", word + " polled after completion"};
}

}  // namespace qel::sdk
