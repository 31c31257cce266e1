/*
 * Turns the command's text into one JSON reply that describes what to present. The text is parsed
 * as JSON, or taken whole as the question when it is not JSON, then checked by the same argument
 * parser the tool uses. A confirmation or a question with options becomes a selector, a question
 * without options an editor, and a failure a message.
 */
#include "ask_command.hpp"

#include "ask_model.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/commands.hpp"
#include "qel/sdk/reply_slot.hpp"

namespace qel::ask {

namespace {

using json::Value;

Value message(std::string text) {
  Value reply = Value::object();
  reply["kind"] = "message";
  reply["text"] = std::move(text);
  return reply;
}

Value selector_item(const std::string& title, const std::optional<std::string>& description) {
  Value item = Value::object();
  item["value"] = title;
  item["label"] = title;
  if (description) item["description"] = *description;
  return item;
}

Value command_reply(const Value& arguments) {
  // Tested before validation, because a choice needs no question:
  // {"action":"select","value":"Yes"} gives "Selected: Yes".
  if (const std::string* action = json::string_member(arguments, "action");
      action != nullptr && (*action == "select" || *action == "input")) {
    return message("Selected: " + json::string_member_or(arguments, "value", ""));
  }
  auto parsed = parse_ask_arguments(arguments);
  if (!parsed) return message("ask_user failed: " + parsed.error());
  Value reply = Value::object();
  if (parsed->confirm) {
    reply["kind"] = "selector";
    reply["items"] =
        Value::array({selector_item("Yes", parsed->summary), selector_item("No", std::nullopt)});
    return reply;
  }
  // Only the first question is presented, even when the arguments hold up to three.
  const AskQuestion& first = parsed->questions.front();
  if (first.options.empty()) {
    reply["kind"] = "editor";
    reply["initialText"] = first.placeholder.value_or("");
    return reply;
  }
  reply["kind"] = "selector";
  reply["items"] = Value::array();
  for (const auto& option : first.options) {
    reply["items"].push_back(selector_item(option.title, option.description));
  }
  return reply;
}

}  // namespace

uint32_t run_ask_user_command(const abi::HostStr* input, abi::HostStr* reply) {
  const std::string args = sdk::command_args(input).value_or("");
  auto parsed = json::parse(args);
  Value arguments;
  if (parsed) {
    arguments = std::move(parsed).value();
  } else {
    arguments = Value::object();
    // Plain text such as Ship it? becomes {"question":"Ship it?"}. Valid JSON that is no object,
    // such as 42, stays as parsed and ends in the failure message.
    arguments["question"] = args;
  }
  sdk::ReplyHolder holder{reply};
  return sdk::set_reply_slot(holder, json::write(command_reply(arguments))) ? 0 : 1;
}

}  // namespace qel::ask
