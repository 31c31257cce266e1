#pragma once
// Lenient reading of tool-call arguments that a model streams in pieces: the
// best JSON value a text cut off anywhere (or with broken string contents)
// can give, and an empty object when it gives none.
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::ai {

// Never fails: the strict reading, else the text with what it left open
// closed, else that after its strings were made legal, else {}.
json::Value parse_streaming_json(std::optional<std::string_view> text);

// Closes an unfinished string and the open containers (dropping a trailing
// comma), then reads the result strictly.
Result<json::Value> repair_json(std::string_view text);

// The text with every string's contents made legal JSON: raw control
// characters escaped and stray backslashes doubled.
std::string fix_json_escapes(std::string_view text);

// The strict reading; when it fails and fixing the escapes changes the text,
// the strict reading of the fixed text.
Result<json::Value> parse_json_or_fix_escapes(std::string_view text);

}  // namespace qel::ai
