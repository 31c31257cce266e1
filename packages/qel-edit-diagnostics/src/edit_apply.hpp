#pragma once
// Applies a list of literal replacements to one file text, all resolved
// against the same snapshot: either every edit applies or the call fails
// with one report naming every edit that does not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/result.hpp"
#include "semantic_edit/matching_view.hpp"

namespace qel::edit {

struct EditInput {
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
};

// The new text of a call; the caller keeps the base text it passed in.
struct AppliedEdits {
  std::string new_text;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  uint64_t replaced = 0;  // every occurrence replaced by any edit
};

using Occurrence = std::pair<std::size_t, std::size_t>;

// Non-overlapping occurrences, left to right; none for an empty needle.
std::vector<Occurrence> find_all_occurrences(std::string_view haystack, std::string_view needle);

// The 1-based start line of each occurrence (view offsets when `view` is given).
std::vector<uint64_t> occurrence_start_lines(const std::vector<Occurrence>& occurrences,
                                             std::string_view base, const MatchingView* view);

// `text` has "\n" line ends and no byte-order mark; `path` is used only in
// messages. The error is the complete report.
Result<AppliedEdits> apply_edits(std::string_view text, const std::vector<EditInput>& edits,
                                 std::string_view path);

}  // namespace qel::edit
