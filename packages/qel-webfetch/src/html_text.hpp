#pragma once
// HTML reduced to its words by a fixed heuristic: no parser, no entities.
#include <string>
#include <string_view>

namespace qel::webfetch {

std::string html_to_text(std::string_view html);

}  // namespace qel::webfetch
