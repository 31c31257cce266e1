/*
 * Builds the JSON Schema and the description text under which the tool is registered. The
 * properties of a question are produced by one function and used twice, for the top level and for
 * the items of a batch, so both accept the same fields. The top level then gains the mode, the
 * confirmation text and the batch itself. The limits written here only describe the arguments;
 * parse_ask_arguments does the checking when a call is first polled, so a changed limit has to be
 * changed in both places.
 */
#include "ask_definition.hpp"

#include "qel/json/json.hpp"

namespace qel::ask {

namespace {

using json::Value;

Value typed(const char* type, const char* description) {
  Value property = Value::object();
  property["type"] = type;
  property["description"] = description;
  return property;
}

// A choice may be a bare string or an object with a title. Both forms are offered through anyOf,
// so a caller can mix them in one list.
Value option_items() {
  Value string_choice = Value::object();
  string_choice["type"] = "string";
  // Length 1 still admits a single space; the parser refuses such a title once a call is made,
  // hence the word nonblank in the description.
  string_choice["minLength"] = 1;
  string_choice["description"] = "Nonblank choice title.";
  Value title = Value::object();
  title["type"] = "string";
  title["minLength"] = 1;
  title["description"] = "Nonblank visible and returned choice title.";
  Value object_choice = Value::object();
  object_choice["type"] = "object";
  object_choice["properties"] = Value::object();
  object_choice["properties"]["title"] = std::move(title);
  object_choice["properties"]["description"] = typed("string", "Optional choice explanation.");
  // Extra keys stay allowed because the parser also takes a title from other keys, such as label,
  // name or text.
  object_choice["additionalProperties"] = true;
  Value items = Value::object();
  items["anyOf"] = Value::array({std::move(string_choice), std::move(object_choice)});
  return items;
}

Value question_properties() {
  Value p = Value::object();
  p["question"] = typed("string",
                        "Nonblank question text, 1-500 trimmed characters; batch items may fall "
                        "back to the top-level question.");
  p["context"] = typed("string", "Optional background shown with the question.");
  p["header"] = typed("string", "Optional short heading.");
  p["id"] = typed("string",
                  "Answer identifier; defaults to q1, q2, q3 by question position. Not inherited.");
  Value options = Value::object();
  options["type"] = "array";
  // Matches the parser's limit: a list of 21 options is refused with an error.
  options["maxItems"] = 20;
  options["items"] = option_items();
  options["description"] =
      "Up to 20 strings or {title, description} choices. Omitted/empty opens an input editor. "
      "Not inherited by batch items.";
  p["options"] = std::move(options);
  Value multiple = Value::object();
  multiple["type"] = "boolean";
  multiple["default"] = false;
  multiple["description"] = "Allow multiple selector choices; default false.";
  p["allowMultiple"] = std::move(multiple);
  // The default depends on whether options are given, so it is told in words; a fixed "default"
  // key as on allowMultiple would be wrong for one of the two cases.
  p["allowFreeform"] =
      typed("boolean", "Allow custom text; defaults to true without options, false with options.");
  Value comment = Value::object();
  comment["type"] = "boolean";
  comment["default"] = false;
  comment["description"] = "Allow an additional comment; default false.";
  p["allowComment"] = std::move(comment);
  Value mode = Value::object();
  mode["type"] = "string";
  mode["enum"] = Value::array({"overlay", "inline"});
  mode["description"] = "Optional UI presentation hint; otherwise the host chooses.";
  p["displayMode"] = std::move(mode);
  Value timeout = Value::object();
  timeout["type"] = "integer";
  // A zero that reaches a question is an error in the parser, not a way to say no deadline;
  // leaving the key out says that.
  timeout["minimum"] = 1;
  timeout["description"] =
      "Positive seconds per question; omitted means no deadline. Expiry closes the dialog and "
      "errors. Ignored for confirm (no timeout).";
  p["timeout"] = std::move(timeout);
  p["suggest"] = typed("string", "Optional input suggestion, not an answer.");
  return p;
}

}  // namespace

const char* const kAskUserDescription =
    "Ask for a missing decision or explicit confirmation through an attached interactive UI. Use "
    "one question, 1-3 sequential questions, or type=confirm with summary. Options open a "
    "selector; otherwise an input editor. Optional timeout is seconds per question; confirm has "
    "no timeout. Timeout/cancellation closes the dialog and errors. Returns a summary and "
    "details.answers {id, question, values, text, confirmed}. Read values/text for selections; "
    "confirmed only indicates whether a selector's first value is Yes (null for input), not "
    "general approval.";

std::string ask_user_schema() {
  // The item gets its own set of properties, built by a separate call, so the keys added to the
  // top level below do not appear inside batch items.
  Value item = Value::object();
  item["type"] = "object";
  item["properties"] = question_properties();
  item["additionalProperties"] = true;

  Value properties = question_properties();
  Value type = Value::object();
  type["type"] = "string";
  type["enum"] = Value::array({"question", "confirm"});
  type["default"] = "question";
  type["description"] =
      "Question mode, or Yes/No confirmation using summary (fallback question). Confirm ignores "
      "question UI settings and timeout.";
  properties["type"] = std::move(type);
  properties["summary"] =
      typed("string",
            "Nonblank confirmation text for type=confirm; falls back to question. Ignored in "
            "question mode.");
  Value questions = Value::object();
  questions["type"] = "array";
  questions["minItems"] = 1;
  // Questions are shown one after the other, each in its own dialog, so this also bounds how many
  // dialogs one call can open.
  questions["maxItems"] = 3;
  questions["items"] = std::move(item);
  questions["description"] =
      "1-3 sequential questions instead of a single question. Items inherit top-level text and UI "
      "defaults, but not options or id. Ignored for confirm.";
  properties["questions"] = std::move(questions);

  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // No "required" list is given, since the text to show may come from question, summary or the
  // batch items depending on the mode. A call without any usable text fails in the parser instead.
  schema["additionalProperties"] = true;
  return json::write(schema);
}

}  // namespace qel::ask
