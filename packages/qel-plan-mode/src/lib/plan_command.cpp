#include "plan_command.hpp"

#include <string>
#include <string_view>

#include "plan_state.hpp"
#include "qel/json/json.hpp"
#include "qel/sdk/commands.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/reply_slot.hpp"
#include "qel/text/unicode_case.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::plan {

namespace {

// The first white-space-delimited word, lowercased code point by code
// point. U+0130 is the one letter whose full lowercase form is two code
// points; writing it out keeps "EX\u0130T" from reading as "exit".
std::string sub_command_word(std::string_view args) {
  std::string word;
  std::size_t at = 0;
  while (at < args.size()) {
    const text::Scalar c = text::decode_scalar(args, at);
    if (!c.well_formed) {
      word.push_back(args[at]);
      at += 1;
      continue;
    }
    if (text::is_unicode_white_space(c.value)) break;
    at += c.length;
    text::append_lowercase(word, c.value);
  }
  return word;
}

std::string planning_request(std::string_view request) {
  return "You are now in Plan mode. Do not edit files or implement changes.\n\nUser request: " +
         std::string(request) +
         "\n\nInspect the repository, resolve important decisions, and call "
         "`plan_mode_complete` with a complete implementation-ready Markdown plan when "
         "finished.";
}

std::string run_request_path(std::string_view request) {
  auto entered = enter_plan_mode();
  if (!entered) return "Unable to enter plan mode: " + entered.error();
  json::Value message = json::Value::object();
  message["text"] = planning_request(request);
  auto sent = call_runtime_action(kSendUserMessage, message);
  if (!sent) {
    (void)leave_plan_mode();
    return "Unable to start planning request: " + sent.error();
  }
  return "Plan mode started and the planning request was submitted.";
}

std::string run_sub_command(const std::string& word, std::string_view args) {
  if (word.empty() || word == "show" || word == "status") return current_plan_status();
  if (word == "start") {
    auto entered = enter_plan_mode();
    if (!entered) return "Unable to enter plan mode: " + entered.error();
    return *entered ? "Plan mode enabled. Inspect the codebase and call `plan_mode_complete` when "
                      "ready."
                    : "Plan mode is already active.";
  }
  if (word == "exit" || word == "off") {
    auto left = leave_plan_mode();
    if (!left) return "Unable to leave plan mode: " + left.error();
    return *left ? "Plan mode disabled. Full tool access restored." : "Plan mode is not active.";
  }
  if (word == "finalize") {
    StateLock lock = lock_state();
    return state().plan ? "Plan is stored in the current session. Use `/plan show` to review it."
                        : "No plan yet. Complete plan mode with `plan_mode_complete` first.";
  }
  return run_request_path(args);
}

uint32_t run_plan_command(const abi::HostStr* input, abi::HostStr* reply) {
  const std::string raw_args = sdk::command_args(input).value_or("");
  const std::string_view args = text::trim_unicode_whitespace(raw_args);
  const std::string word = sub_command_word(args);
  const std::string text = run_sub_command(word, args);
  json::Value extra = json::Value::object();
  if (!text.starts_with("Unable to")) {
    StateLock lock = lock_state();
    json::Value details = json::Value::object();
    details["kind"] = "plan";
    details["plan"] = state().plan ? json::Value(*state().plan) : json::Value(nullptr);
    details["active"] = state().active;
    details["expanded"] = word == "show";
    extra["details"] = std::move(details);
  }
  // A null slot loses only the reply: the sub-command has run, and the
  // result says that nothing was written.
  sdk::ReplyHolder holder{reply, false};
  return sdk::set_reply_slot(holder, sdk::command_reply_json(text, extra)) ? 0 : 1;
}

}  // namespace

extern "C" uint32_t plan_command_callback(const abi::HostStr* input, abi::HostStr* reply,
                                          void*) noexcept {
  return sdk::contained(1, [&] { return run_plan_command(input, reply); });
}

}  // namespace qel::plan
