/*
 * Shapes the JSON values a poll hands back, as readable text under content and as structured data
 * under details. While a question is open, the waiting value repeats its text and kind. At the end
 * the recorded answers are written twice: condensed into a summary and listed in full. The summary
 * parses the stored arguments again, because the answers alone do not tell a confirmation from an
 * ordinary Yes/No selector.
 */
#include "ask_result.hpp"

#include "qel/json/json.hpp"

namespace qel::ask {

namespace {

using json::Value;

constexpr const char* kWaiting = "Waiting for your answer\xE2\x80\xA6";

Value text_content(std::string text) {
  Value item = Value::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return Value::array({item});
}

// Typed text replaces the selected values in the summary; details still carry both. Values
// ["a","b"] without text give "a, b".
std::string answer_text(const AskAnswer& answer) {
  if (answer.text && !answer.text->empty()) return *answer.text;
  if (answer.values.empty()) return "(no answer)";
  std::string joined;
  for (const auto& value : answer.values) {
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return joined;
}

std::string summary_text(const std::vector<AskAnswer>& answers, const Value& arguments) {
  auto parsed = parse_ask_arguments(arguments);
  if (parsed && parsed->confirm) {
    // A missing answer or an unset flag counts as declined, so only an explicit Yes confirms.
    const bool confirmed = !answers.empty() && answers.front().confirmed.value_or(false);
    return std::string(confirmed ? "Confirmed" : "Declined") + ": " + parsed->summary;
  }
  std::string lines;
  for (const auto& answer : answers) {
    if (!lines.empty()) lines += '\n';
    lines += answer.question + ": " + answer_text(answer);
  }
  return lines;
}

}  // namespace

Value waiting_result(const AskQuestion* shown) {
  Value result = Value::object();
  if (shown == nullptr) {
    result["content"] = text_content(kWaiting);
    return result;
  }
  result["content"] = text_content(std::string(kWaiting) + "\n" + shown->question);
  Value ui = Value::object();
  // Must follow the same rule as the open request, or the reported kind would differ from the
  // dialog on screen.
  ui["kind"] = shown->options.empty() ? "input" : "selector";
  ui["question"] = shown->question;
  result["details"] = Value::object();
  result["details"]["ui"] = std::move(ui);
  return result;
}

Value answers_to_json(const std::vector<AskAnswer>& answers) {
  Value list = Value::array();
  for (const auto& answer : answers) {
    Value item = Value::object();
    item["id"] = answer.id;
    item["question"] = answer.question;
    item["values"] = Value::array();
    for (const auto& value : answer.values) item["values"].push_back(value);
    item["text"] = answer.text ? Value(*answer.text) : Value(nullptr);
    // Null means the question had no options, which differs from false, a selector whose first
    // value was not Yes.
    item["confirmed"] = answer.confirmed ? Value(*answer.confirmed) : Value(nullptr);
    list.push_back(std::move(item));
  }
  return list;
}

Value build_ask_result(const std::vector<AskAnswer>& answers, const Value& arguments) {
  Value result = Value::object();
  result["content"] = text_content(summary_text(answers, arguments));
  Value details = Value::object();
  details["answers"] = answers_to_json(answers);
  details["ui"] = Value::object();
  details["ui"]["kind"] = "ask_user_result";
  result["details"] = std::move(details);
  return result;
}

}  // namespace qel::ask
