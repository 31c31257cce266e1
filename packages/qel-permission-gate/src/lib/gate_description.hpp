#pragma once
// The one line the dialog shows for a gated call.
#include <string>
#include <string_view>

#include "qel/json/json.hpp"

namespace qel::gate {

inline constexpr size_t kShownCommandCharacters = 400;

// A run of more white space than this is shown as " [N blanks]".
inline constexpr size_t kLongestShownBlankRun = 8;

// bash: the command as `shown_text` writes it, with long blank runs
// shortened, cut after 400 shown characters (then "…"); edit and write: the
// path and the size of the change. Arguments of another shape fall back to
// fixed texts.
std::string describe_call(std::string_view tool, const json::Value& arguments);

// Line feed and tab become \n and \t; other control characters, the
// bidirectional controls, the line and paragraph separators and the
// zero-width characters become \uXXXX. What the user reads is then one line
// in which every character of the text can be seen and none reorders the
// rest.
std::string shown_text(std::string_view text);

}  // namespace qel::gate
