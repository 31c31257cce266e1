// The poll machine and the UiDialog exchange of one ask_user call.
#include "ask_call.hpp"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

#include "ask_result.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/json_runtime_action.hpp"

namespace qel::ask {

namespace {

using json::Value;

// Used both when the host table cannot run dialogs and as one of the texts given to the runtime
// action call.
constexpr const char* kNoUi = "ask_user requires an interactive UI";
constexpr const char* kCancelled = "ask cancelled";
// A poll that finds no answer pauses this long before it replies, so a host that polls in a tight
// loop does not spin. The poll that opens the first question skips the pause.
constexpr auto kPendingWait = std::chrono::milliseconds(25);

// A kept table without runtime_action or free_buffer cannot run a dialog.
bool has_ui(const DialogHost& host) {
  return host.link && host.link->runtime_action != nullptr && host.link->free_buffer != nullptr;
}

const sdk::JsonReplyTexts& dialog_texts() {
  static const sdk::JsonReplyTexts texts{kNoUi,
                                         [](uint32_t status, const std::string& raw) {
                                           // The host's own text wins; without one the status is
                                           // shown signed, so 0xFFFFFFFF reads as -1.
                                           if (!raw.empty()) return raw;
                                           return "ask_user UI dialog failed with status " +
                                                  std::to_string(static_cast<int32_t>(status));
                                         },
                                         [](uint32_t, const json::ReadFault& fault) {
                                           return "ask_user UI dialog returned invalid JSON: " +
                                                  fault.at_byte();
                                         },
                                         true};
  return texts;
}

Result<Value> ask_ui_dialog(const DialogHost& host, const Value& request) {
  return sdk::call_json_runtime_action(host.link, abi::RuntimeAction::UiDialog, request,
                                       dialog_texts());
}

// The reply is dropped: the callers have already settled on a timeout or a cancellation, and a
// failed close must not replace that outcome.
void cancel_ask_dialog(const DialogHost& host, const std::string& request_id) {
  Value request = Value::object();
  request["op"] = "cancel";
  request["requestId"] = request_id;
  (void)ask_ui_dialog(host, request);
}

Value nullable(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// The kind follows from the options alone: none gives an input, one or more a selector. Absent
// texts and an absent timeout go out as null, so the ui object has the same keys for each
// question; only an option's description is left out when absent.
Value open_request(const AskCallState& call, const AskQuestion& question,
                   const std::string& request_id) {
  Value options = Value::array();
  for (const auto& option : question.options) {
    Value item = Value::object();
    item["title"] = option.title;
    if (option.description) item["description"] = *option.description;
    options.push_back(std::move(item));
  }
  Value ui = Value::object();
  ui["kind"] = question.options.empty() ? "input" : "selector";
  ui["id"] = question.id;
  ui["header"] = nullable(question.header);
  ui["question"] = question.question;
  ui["context"] = nullable(question.context);
  ui["options"] = std::move(options);
  ui["allowMultiple"] = question.allow_multiple;
  ui["allowFreeform"] = question.allow_freeform;
  ui["allowComment"] = question.allow_comment;
  ui["suggest"] = nullable(question.placeholder);
  ui["displayMode"] = nullable(question.display_mode);
  ui["timeout"] = question.timeout ? Value(*question.timeout) : Value(nullptr);
  Value request = Value::object();
  request["op"] = "open";
  request["requestId"] = request_id;
  request["toolCall"] = call.call_id;
  request["ui"] = std::move(ui);
  return request;
}

// A deadline past what the clock can hold means no deadline.
std::optional<Instant> deadline_after(Instant now, std::optional<uint64_t> timeout) {
  if (!timeout) return std::nullopt;
  using Rep = Instant::duration::rep;
  // Whole seconds left before the clock's maximum, rounded down, so the addition below cannot
  // overflow. The comparison is made unsigned before the cast, since a huge timeout would turn
  // negative in a signed Rep: 18446744073709551615 exceeds the room and gives no deadline, while
  // 30 gives now plus 30 seconds.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(
      Instant::max().time_since_epoch() - now.time_since_epoch());
  if (room.count() < 0 || *timeout > static_cast<uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<Rep>(*timeout));
}

enum class Opened { NothingLeft, Shown };

// Success with NothingLeft means the queue was empty; success with Shown means call.shown holds
// the new question. On a host error the question has already left the queue and call.shown is not
// changed.
Result<Value> open_next_question(AskCallState& call, const DialogHost& host, Opened* opened) {
  *opened = Opened::NothingLeft;
  if (call.pending.empty()) return Value(nullptr);
  AskQuestion question = std::move(call.pending.front());
  call.pending.pop_front();
  std::string request_id = next_request_id();
  auto reply = ask_ui_dialog(host, open_request(call, question, request_id));
  if (!reply) return reply;
  // The clock is read after the host has taken the question, so time spent in the open call does
  // not count against the timeout.
  const auto deadline = deadline_after(host.now(), question.timeout);
  call.shown = ShownQuestion{std::move(question), std::move(request_id), deadline};
  *opened = Opened::Shown;
  return reply;
}

// A missing or non-string status matches nothing, and a poll then treats the reply as still
// waiting.
bool status_is(const Value& reply, const char* status) {
  const Value* value = json::find_member(reply, "status");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == status;
}

bool is_yes(const std::string& value) {
  if (value.size() != 3) return false;
  // Setting bit 0x20 folds ASCII case: 'Y' is 0x59 and becomes 0x79, 'y'. "YES" matches, while
  // "yes " already fails on its length.
  return (value[0] | 0x20) == 'y' && (value[1] | 0x20) == 'e' && (value[2] | 0x20) == 's';
}

AskAnswer record_answer(const AskQuestion& question, const Value& reply) {
  AskAnswer answer{question.id, question.question, {}, std::nullopt, std::nullopt};
  const Value* given = json::find_member(reply, "answer");
  if (given != nullptr && given->is_object()) {
    // An array under "values" wins even when it is empty; "value" is read only when there is no
    // such array. Array entries that are not strings are skipped.
    if (const Value* values = json::find_member(*given, "values");
        values != nullptr && values->is_array()) {
      for (const Value& value : *values) {
        if (value.is_string()) answer.values.push_back(value.get<std::string>());
      }
    } else if (const Value* value = json::find_member(*given, "value");
               value != nullptr && value->is_string()) {
      answer.values.push_back(value->get<std::string>());
    }
    if (const Value* text = json::find_member(*given, "text");
        text != nullptr && text->is_string()) {
      answer.text = text->get<std::string>();
    }
  }
  // Only the first value counts: ["Yes","No"] gives true, ["No","Yes"] gives false, and so does a
  // selector answered without values. A question without options leaves the field unset.
  if (!question.options.empty()) {
    answer.confirmed = !answer.values.empty() && is_yes(answer.values.front());
  }
  return answer;
}

enum class Step { Waiting, Failed, Finished };
struct StepResult {
  Step step;
  std::string text;  // the failure message or the result's JSON text
};

StepResult failed(std::string message) {
  return {Step::Failed, std::move(message)};
}

StepResult poll_ask_dialog(AskCallState& call, const DialogHost& host) {
  if (!call.shown) return {Step::Waiting, {}};
  // The deadline is checked before the host is asked, so an answer not yet polled by then is lost;
  // reaching the deadline exactly counts as expired. The dialog is closed before the reset because
  // the request id lives in call.shown.
  if (call.shown->deadline && host.now() >= *call.shown->deadline) {
    cancel_ask_dialog(host, call.shown->request_id);
    call.shown.reset();
    return failed("ask timed out");
  }
  Value request = Value::object();
  request["op"] = "poll";
  request["requestId"] = call.shown->request_id;
  auto reply = ask_ui_dialog(host, request);
  if (!reply) return failed(reply.error());
  if (status_is(*reply, "cancelled")) return failed(kCancelled);
  if (!status_is(*reply, "answered")) return {Step::Waiting, {}};
  // The answer must be recorded before the reset, which destroys the question it copies from.
  call.answers.push_back(record_answer(call.shown->question, *reply));
  call.shown.reset();
  Opened opened;
  auto next = open_next_question(call, host, &opened);
  if (!next) return failed(next.error());
  // A follow-up question is reported as waiting whatever status its open reply had; the next poll
  // picks up its answer.
  if (opened == Opened::Shown) return {Step::Waiting, {}};
  return {Step::Finished, json::write(build_ask_result(call.answers, call.arguments))};
}

StepResult open_ask_dialog(AskCallState& call, const DialogHost& host) {
  auto parsed = parse_ask_arguments(call.arguments);
  if (!parsed) return failed(parsed.error());
  for (auto& question : dialog_questions(*parsed)) call.pending.push_back(std::move(question));
  Opened opened;
  auto reply = open_next_question(call, host, &opened);
  if (!reply) return failed(reply.error());
  // When the open reply already says answered, the answer is fetched at once, so a single question
  // can finish on the very first poll.
  if (status_is(*reply, "answered")) return poll_ask_dialog(call, host);
  const AskQuestion* shown = call.shown ? &call.shown->question : nullptr;
  return {Step::Waiting, json::write(waiting_result(shown))};
}

PollReply cancelled_poll(AskCallState& call, const DialogHost& host) {
  if (call.shown) cancel_ask_dialog(host, call.shown->request_id);
  return {2, kCancelled};
}

}  // namespace

// The atomic counter keeps ids distinct across threads of one process; the pid and the time tell
// processes apart. A clock set before 1970 gives 0 for the time.
std::string next_request_id() {
  static std::atomic<uint64_t> counter{1};
  const uint64_t n = counter.fetch_add(1);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return "ask-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-" +
         std::to_string(ns < 0 ? 0 : ns);
}

// The order of the checks decides what is reported: a missing UI comes before cancellation, and
// cancellation before completion.
PollReply ask_poll_locked(AskCallState& call, const DialogHost& host) {
  if (!has_ui(host)) return {2, kNoUi};
  if (call.cancelled()) return cancelled_poll(call, host);
  if (call.completed) return {2, "ask_user polled after completion"};
  StepResult result{Step::Waiting, {}};
  if (!call.opened) {
    // Set before the attempt, so a call that failed to open does not queue its questions a second
    // time.
    call.opened = true;
    result = open_ask_dialog(call, host);
  } else {
    result = poll_ask_dialog(call, host);
    if (result.step == Step::Waiting) {
      if (host.sleep) {
        host.sleep(kPendingWait);
      } else {
        std::this_thread::sleep_for(kPendingWait);
      }
      // The call's lock is held through the pause, but the cancel flag is set without it. Reading
      // the flag again reports such a cancellation in this poll instead of the next.
      if (call.cancelled()) return cancelled_poll(call, host);
      return {0, {}};
    }
  }
  switch (result.step) {
    case Step::Waiting:
      // Only the opening poll gets here while waiting; later ones have returned above with empty
      // text.
      return {0, std::move(result.text)};
    case Step::Failed:
      return {2, std::move(result.text)};
    case Step::Finished:
      call.completed = true;
      return {1, std::move(result.text)};
  }
  return {2, kNoUi};
}

void ask_cancel_locked(AskCallState& call, const DialogHost& host) {
  if (has_ui(host) && call.shown) cancel_ask_dialog(host, call.shown->request_id);
}

}  // namespace qel::ask
