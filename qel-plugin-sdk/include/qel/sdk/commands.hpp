#pragma once
// Command inputs and replies. Inputs are read as the host's raw bytes: an
// ill-formed one is unreadable JSON, not repaired text.
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::sdk {

// Reads an event or command text as a JSON object; anything else is an
// empty object.
json::Value json_object_or_empty(std::string_view text);

// The "args" string of a CommandInput (raw bytes, not repaired); none when
// the input is not JSON or carries no string "args". `input` is borrowed.
std::optional<std::string> command_args(const abi::HostStr* input);

// {"kind":"message","text":text} followed by `extra`'s keys, compact.
std::string command_reply_json(std::string_view text,
                               const json::Value& extra = json::Value::object());

}  // namespace qel::sdk
