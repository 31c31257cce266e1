#pragma once
// The question model of an ask_user call: what the arguments ask, and what
// the user answered.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/json/fwd.hpp"
#include "qel/result.hpp"

namespace qel::ask {

struct AskOption {
  std::string title;
  std::optional<std::string> description;  // present: trimmed, may be empty
};

// One dialog.
struct AskQuestion {
  std::optional<uint64_t> timeout;  // seconds, at least 1
  std::string id;
  std::string question;
  std::vector<AskOption> options;  // empty: free text input
  std::optional<std::string> header;
  std::optional<std::string> context;
  std::optional<std::string> placeholder;   // sent as "suggest"
  std::optional<std::string> display_mode;  // "overlay" or "inline"
  bool allow_multiple = false;
  bool allow_freeform = false;
  bool allow_comment = false;
};

// Either a Yes/No confirmation or one to three questions.
struct AskArguments {
  bool confirm = false;
  std::string summary;                 // confirm only
  std::vector<AskQuestion> questions;  // question mode only
};

struct AskAnswer {
  std::string id;
  std::string question;
  std::vector<std::string> values;
  std::optional<std::string> text;
  std::optional<bool> confirmed;  // none: the question had no options
};

// Validates the tool's arguments (any JSON value; a non-object reads as an
// object without keys). The error is one of the fixed texts.
Result<AskArguments> parse_ask_arguments(const json::Value& arguments);

// The questions shown one after the other: the items, or the one Yes/No
// selector of a confirmation.
std::vector<AskQuestion> dialog_questions(const AskArguments& arguments);

}  // namespace qel::ask
