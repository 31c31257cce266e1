#pragma once
// Where a line of oldText occurs in the file, for the diagnostics of an edit
// that found no similar text.
#include <cstdint>
#include <string_view>
#include <vector>

namespace qel::edit {

// The 1-based line of every occurrence of `needle`, overlapping ones
// included, in file order.
std::vector<std::uint64_t> overlapping_occurrence_lines(std::string_view file_text,
                                                        std::string_view needle);

}  // namespace qel::edit
