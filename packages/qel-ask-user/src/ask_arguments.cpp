// Reading the ask_user arguments. Keys are looked up item first, then top
// (the top-level object), alias by alias; values of the wrong JSON type are
// skipped as if absent.
#include <initializer_list>

#include "ask_model.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::ask {

namespace {

using json::Value;
using Keys = std::initializer_list<const char*>;

// Copies the trimmed part into a string of its own, so the result does not depend on the JSON
// value it came from.
std::string trimmed(const std::string& text) {
  return std::string(text::trim_unicode_whitespace(text));
}

// A blank string is passed over like a missing one and the next alias is tried: {"question":"
// ","prompt":"Why?"} gives "Why?".
std::optional<std::string> first_nonblank_text(const Value& object, Keys keys) {
  for (const char* key : keys) {
    const Value* value = json::find_member(object, key);
    if (value == nullptr || !value->is_string()) continue;
    std::string text = trimmed(value->get_ref<const std::string&>());
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

// All aliases are tried on the item before the top object is read, so an item with "prompt" wins
// over a top object with "question".
std::optional<std::string> item_then_top_text(const Value& item, const Value& top, Keys keys) {
  if (auto text = first_nonblank_text(item, keys)) return text;
  return first_nonblank_text(top, keys);
}

// An explicit false ends the search; the empty result means that no alias held a boolean.
std::optional<bool> first_boolean(const Value& object, Keys keys) {
  for (const char* key : keys) {
    const Value* value = json::find_member(object, key);
    if (value != nullptr && value->is_boolean()) return value->get<bool>();
  }
  return std::nullopt;
}

bool item_then_top_flag(const Value& item, const Value& top, Keys keys, bool fallback) {
  if (auto flag = first_boolean(item, keys)) return *flag;
  if (auto flag = first_boolean(top, keys)) return *flag;
  return fallback;
}

// A number written as a non-negative integer literal that fits 64 bits.
std::optional<uint64_t> integer_timeout(const Value& object) {
  const Value* value = json::find_member(object, "timeout");
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  // Values stored as signed integers count too if they are not negative. -1, 30.0 and "30" all
  // give no timeout, so the caller goes on to its next source.
  if (value->is_number_integer() && value->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value->get<int64_t>());
  }
  return std::nullopt;
}

Result<AskOption> parse_option(const Value& element) {
  static const char* const kNoTitle = "each option requires a non-empty `title`";
  if (element.is_string()) {
    std::string title = trimmed(element.get_ref<const std::string&>());
    if (title.empty()) return fail(kNoTitle);
    return AskOption{std::move(title), std::nullopt};
  }
  // Any other JSON value becomes its own title in JSON form: 5 gives "5" and null gives "null".
  if (!element.is_object()) return AskOption{json::write(element), std::nullopt};
  const Value* title_value = nullptr;
  // The first alias holding a string is taken even if it is blank, unlike in first_nonblank_text:
  // {"title":" ","label":"A"} is refused, while {"title":5,"label":"A"} gives "A".
  for (const char* key : {"title", "label", "text", "value", "name"}) {
    const Value* value = json::find_member(element, key);
    if (value != nullptr && value->is_string()) {
      title_value = value;
      break;
    }
  }
  if (title_value == nullptr) return fail(kNoTitle);
  AskOption option{trimmed(title_value->get_ref<const std::string&>()), std::nullopt};
  if (option.title.empty()) return fail(kNoTitle);
  // A description may be left out, but one that is present must be a string; null is refused. A
  // blank one is kept as an empty string.
  if (const Value* description = json::find_member(element, "description")) {
    if (!description->is_string()) return fail("option `description` must be a string");
    option.description = trimmed(description->get_ref<const std::string&>());
  }
  return option;
}

// Builds one question and stops at the first rule it breaks. `position` counts from zero, and
// `item` and `top` may be the same object.
Result<AskQuestion> parse_question_item(const Value& item, const Value& top, uint64_t position,
                                        const std::optional<std::string>& top_context) {
  AskQuestion question;
  auto text = item_then_top_text(item, top, {"question", "prompt"});
  // Length is counted in Unicode scalar values, not bytes, so 500 accented letters of two bytes
  // each still pass. Missing, blank and overlong text share one message.
  if (!text || text::scalar_count(*text) > 500) {
    return fail("each question must contain 1-500 characters");
  }
  question.question = std::move(*text);

  // The top object is read only when the item has no usable text here; an item's unknown mode
  // fails and does not fall back.
  question.display_mode = item_then_top_text(item, top, {"displayMode"});
  if (question.display_mode && *question.display_mode != "inline" &&
      *question.display_mode != "overlay") {
    return fail("displayMode must be overlay or inline");
  }

  question.timeout = integer_timeout(item);
  // A zero on the item counts as found, so it is refused below even if the top object has a valid
  // timeout.
  if (!question.timeout) question.timeout = integer_timeout(top);
  if (question.timeout && *question.timeout == 0) {
    return fail("timeout must be a positive integer");
  }

  // Options are read from the item alone, and a value that is not an array leaves the list empty.
  if (const Value* options = json::find_member(item, "options");
      options != nullptr && options->is_array()) {
    if (options->size() > 20) return fail("a question may contain at most 20 options");
    for (const Value& element : *options) {
      auto option = parse_option(element);
      if (!option) return std::move(option).take_error();
      question.options.push_back(std::move(option).value());
    }
  }

  // Must come after the options are read, since the default depends on them: free text is on for a
  // question without options and off for one with options.
  question.allow_freeform = item_then_top_flag(
      item, top, {"allowFreeform", "allow_freeform", "allow_custom"}, question.options.empty());
  // The id never comes from a separate top object, which would give several questions the same
  // one. Without an id the first question becomes "q1", the second "q2".
  question.id =
      first_nonblank_text(item, {"id", "questionId"}).value_or("q" + std::to_string(position + 1));
  question.header = item_then_top_text(item, top, {"header"});
  question.context = first_nonblank_text(item, {"context"});
  if (!question.context) question.context = top_context;
  question.allow_multiple =
      item_then_top_flag(item, top, {"allowMultiple", "allow_multiple", "multiple"}, false);
  question.allow_comment = item_then_top_flag(item, top, {"allowComment", "allow_comment"}, false);
  question.placeholder = item_then_top_text(item, top, {"suggest", "placeholder"});
  return question;
}

}  // namespace

// Accepts three shapes: a confirmation, a list under "questions", or the top object itself as one
// question. The result is either complete or an error; one bad question rejects them all.
Result<AskArguments> parse_ask_arguments(const Value& top) {
  AskArguments parsed;
  if (const Value* type = json::find_member(top, "type"); type != nullptr && type->is_string()) {
    const auto& mode = type->get_ref<const std::string&>();
    if (mode == "confirm") {
      auto summary = first_nonblank_text(top, {"summary", "question"});
      if (!summary) return fail("summary is required for confirm");
      parsed.confirm = true;
      parsed.summary = std::move(*summary);
      // Returns with `questions` still empty, so users of the result have to look at `confirm`
      // first or go through dialog_questions.
      return parsed;
    }
    if (mode != "question") return fail("type must be question or confirm");
  }
  const std::optional<std::string> top_context = first_nonblank_text(top, {"context"});
  const Value* items = json::find_member(top, "questions");
  // A "questions" value that is not an array is ignored and the single-question form below
  // applies, while an empty array or one of four is an error.
  if (items != nullptr && items->is_array()) {
    if (items->empty() || items->size() > 3) return fail("questions must contain 1-3 items");
    for (size_t index = 0; index < items->size(); ++index) {
      auto question = parse_question_item((*items)[index], top, index, top_context);
      if (!question) return std::move(question).take_error();
      parsed.questions.push_back(std::move(question).value());
    }
    return parsed;
  }
  // The top object serves as item too, so here its own "id" and "options" are used.
  auto question = parse_question_item(top, top, 0, top_context);
  if (!question) return std::move(question).take_error();
  parsed.questions.push_back(std::move(question).value());
  return parsed;
}

// Gives the dialog one form to handle: a confirmation becomes a single question with the id
// "confirm" and the options Yes and No, in that order.
std::vector<AskQuestion> dialog_questions(const AskArguments& arguments) {
  if (!arguments.confirm) return arguments.questions;
  AskQuestion confirm;
  confirm.id = "confirm";
  confirm.question = arguments.summary;
  confirm.options = {AskOption{"Yes", std::nullopt}, AskOption{"No", std::nullopt}};
  return {confirm};
}

}  // namespace qel::ask
