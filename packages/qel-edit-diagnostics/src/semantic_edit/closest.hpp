#pragma once
// The fallback when no pass proposal could be placed: the best window of
// lines after one of the first `max_starts` lines that resemble oldText's
// first line.
#include <cstddef>
#include <optional>
#include <string_view>

#include "semantic_edit/candidates.hpp"

namespace qel::edit {

std::optional<EditCandidate> closest(std::string_view file_text, std::string_view old_text,
                                     std::size_t max_starts);

}  // namespace qel::edit
