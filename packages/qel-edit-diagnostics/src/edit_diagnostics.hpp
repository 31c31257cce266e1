#pragma once
// Every text the edit tool says about an edit that cannot be applied: the
// not-found report with the closest copyable text, the smaller messages for
// the other failures, and the notes and warnings of a successful call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::edit {

// One failure of one edit.
struct EditError {
  std::size_t index = 0;
  std::string message;
};

// "line {a}" when b is not greater than a, else "lines {a}-{b}".
std::string line_range_text(std::uint64_t a, std::uint64_t b);

// "{line}" for a count of 1, else "{line} ({count} times)".
std::string format_line_count(std::uint64_t line, std::uint64_t count);

// "line 3", "lines 3, 7, 9 (2 times)", at most eight items and
// " (and {} more lines)"; "no lines" for an empty list.
std::string format_line_list(const std::vector<std::uint64_t>& lines);

// The longest prefix of Unicode White_Space characters.
std::string_view leading_whitespace(std::string_view line);

// "{} spaces", "{} tabs" or "{} tabs + {} spaces" for the line's indentation.
std::string describe_indentation(std::string_view line);

// Every left-to-right, non-overlapping occurrence of `sequence` becomes `replacement`.
std::string unescape_sequence(std::string_view text, std::string_view sequence, char replacement);

// The escapes a model writes out for real characters, undone in this order:
// backslash-n, backslash-t, two backslashes, backslash-quote, backslash-apostrophe.
std::string unescape_written_escapes(std::string_view text);

// The report for an edit whose oldText was not found. `old_text` and
// `file_text` have "\n" line ends.
std::string explain_failed_edit(std::string_view path, std::size_t index, std::string_view old_text,
                                std::string_view file_text);

std::string empty_edit_error(std::string_view path, std::size_t index);
std::string identical_edit_error(std::string_view path, std::size_t index);

// The index of an edit with the first and last 1-based line of its span.
struct EditLineSpan {
  std::size_t index = 0;
  std::uint64_t first_line = 0;
  std::uint64_t last_line = 0;
};

std::string overlap_edit_error(std::string_view path, const EditLineSpan& first,
                               const EditLineSpan& second);

std::string ambiguous_edit_error(std::string_view path, std::size_t index, std::size_t count,
                                 const std::vector<std::uint64_t>& start_lines);

// Sorted by edit index, stably, and joined with one empty line between.
std::string join_edit_errors(std::vector<EditError> errors);

// "error: invalid replacement spans: overlapping, unordered, or out of bounds"
std::string invalid_spans_error();

// "note: edits[{}] matched after normalizing trailing whitespace/quotes ({})"
std::string view_match_note(std::size_t index, std::uint64_t first_line, std::uint64_t last_line);

// The location of a brace warning: "no lines", one range's line_range_text,
// or "{first range}, and {} more". Ranges are (first, last) 1-based lines.
std::string brace_location_text(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);

// "warning: edits[{}] changes brace balance by {:+} '{}' ({})"; `opening`
// and `closing` are the pair's characters, the one shown follows the sign.
std::string brace_balance_warning(std::size_t index, std::int64_t delta, char opening, char closing,
                                  std::string_view location);

}  // namespace qel::edit
