/*
 * Scans the text once from left to right and turns match offsets into line numbers, counting only
 * the line feeds since the previous match. An empty needle gives no lines.
 */
#include "semantic_edit/chain.hpp"

#include "semantic_edit/text.hpp"

namespace qel::edit {

std::vector<std::uint64_t> overlapping_occurrence_lines(std::string_view file_text,
                                                        std::string_view needle) {
  std::vector<std::uint64_t> lines;
  if (needle.empty()) return lines;
  std::uint64_t line = 1;
  std::size_t counted = 0;  // line feeds before this offset are in `line`
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = file_text.find(needle, from);
    if (at == std::string_view::npos) break;
    line += count_line_feeds(file_text.substr(counted, at - counted));
    counted = at;
    lines.push_back(line);
    std::size_t next = at;
    // Moves on by one character, not by the needle's length, so "aa" is found twice in "aaa".
    next_char(file_text, next);
    from = next;
  }
  return lines;
}

}  // namespace qel::edit
