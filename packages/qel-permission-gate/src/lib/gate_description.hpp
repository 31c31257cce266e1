#pragma once
// The one line the dialog shows for a gated call.
#include <string>
#include <string_view>

#include "qel/json/json.hpp"

namespace qel::gate {

inline constexpr size_t kShownCommandCharacters = 400;

// bash: the command (cut after 400 characters, then "…"); edit and write:
// the path and the size of the change. Arguments of another shape fall
// back to fixed texts.
std::string describe_call(std::string_view tool, const json::Value& arguments);

// Control characters other than line feed and tab, and the bidirectional
// controls, become \uXXXX so that a command cannot redraw or reorder what
// the user is shown.
std::string shown_text(std::string_view text);

}  // namespace qel::gate
