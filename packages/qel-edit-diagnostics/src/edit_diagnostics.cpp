/*
 * Words the messages of an edit call: errors, notes and warnings, with 1-based line numbers and
 * zero-based edit indexes. The longest is explain_failed_edit, which asks collect_candidates for
 * regions like oldText and then either describes the closest one or reports that nothing is
 * similar. For the closest region, candidate_reason names the kind of difference while a line diff
 * supplies the rows that differ. The functions share no mutable state; join_edit_errors puts the
 * separate errors into one report.
 */
#include "edit_diagnostics.hpp"

#include <algorithm>
#include <cstdio>

#include "edit_diff.hpp"
#include "edit_file.hpp"
#include "semantic_edit/candidates.hpp"
#include "semantic_edit/chain.hpp"
#include "semantic_edit/text.hpp"

namespace qel::edit {
namespace {

constexpr std::size_t kMaxListedLines = 8;
constexpr std::size_t kMaxDifferingRows = 8;
constexpr std::uint64_t kMaxQuotedLines = 30;
constexpr std::size_t kMaxQuotedChars = 80;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

std::string edit_label(std::size_t index) {
  return "edits[" + std::to_string(index) + "]";
}

// The first test that fits gives the reason, in the order escapes, line count, line text,
// indentation, then spacing.
std::string candidate_reason(std::string_view old_text, const EditCandidate& candidate) {
  if (unescape_written_escapes(old_text) == candidate.text) {
    return "only escape sequences differ (oldText has \"\\n\"/\"\\t\", the file has the real "
           "characters)";
  }
  const std::vector<std::string_view> old_pieces = split_lines(old_text);
  const std::vector<std::string_view> file_pieces = split_lines(candidate.text);
  // The two count checks also protect the loop below, which uses one index for both lists.
  if (file_pieces.size() > old_pieces.size()) {
    return "the file region has " + std::to_string(file_pieces.size() - old_pieces.size()) +
           " more line(s) than oldText";
  }
  if (file_pieces.size() < old_pieces.size()) {
    return "the file region has " + std::to_string(old_pieces.size() - file_pieces.size()) +
           " fewer line(s) than oldText";
  }
  std::vector<std::size_t> differing;
  std::optional<std::pair<std::string, std::string>> indentation;
  bool spacing = false;
  for (std::size_t k = 0; k < old_pieces.size(); ++k) {
    const std::string_view file_piece = file_pieces[k];
    const std::string_view old_piece = old_pieces[k];
    if (file_piece == old_piece) continue;
    // A pair is sorted by what is left after trimming: different text, else different leading
    // whitespace, else a difference at the end of the line.
    if (trim(file_piece) != trim(old_piece)) {
      differing.push_back(k);
    } else if (leading_whitespace(file_piece) != leading_whitespace(old_piece)) {
      // The first line with different indentation stands for the rest.
      if (!indentation) {
        indentation.emplace(describe_indentation(file_piece), describe_indentation(old_piece));
      }
    } else {
      spacing = true;
    }
  }
  const std::uint64_t region = candidate.end_line - candidate.start_line + 1;
  if (!differing.empty()) {
    if (region > 2 && trim(old_pieces.front()) == trim(file_pieces.front()) &&
        trim(old_pieces.back()) == trim(file_pieces.back())) {
      return "first and last lines match, " +
             line_range_text(candidate.start_line + differing.front(),
                             candidate.start_line + differing.back()) +
             (differing.size() == 1 ? " differs" : " differ");
    }
    return region == 1 ? "the line's text differs (see the differing line below)"
                       : "the lines differ (see the differing lines below)";
  }
  if (indentation) {
    return "only indentation differs (file uses " + indentation->first + ", oldText " +
           indentation->second + ")";
  }
  if (spacing) return "only the spacing inside the lines differs";
  return "only whitespace differs";
}

struct DifferingEntry {
  std::uint64_t line;
  bool deleted;
  std::string_view text;
};

std::string_view without_line_feeds(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// Flattens the line diff into removed oldText lines and inserted file lines. A removed line has no
// place in the file, so it is numbered as if oldText began at the candidate's start: with
// start_line 20, index 2 shows as 22.
std::vector<DifferingEntry> differing_entries(std::string_view old_text,
                                              const EditCandidate& candidate) {
  const DiffScript script(old_text, candidate.text, kEditDiffContext);
  std::vector<DifferingEntry> found;
  for (const LineOp& op : script.ops()) {
    if (op.kind == LineOpKind::Equal) continue;
    for (std::size_t k = op.old_start; k < op.old_end; ++k) {
      found.push_back(
          {candidate.start_line + k, true, without_line_feeds(script.old_lines().line(k))});
    }
    for (std::size_t k = op.new_start; k < op.new_end; ++k) {
      found.push_back(
          {candidate.start_line + k, false, without_line_feeds(script.new_lines().line(k))});
    }
  }
  // Pair each removed oldText line with the file line that took its place.
  std::vector<DifferingEntry> ordered;
  ordered.reserve(found.size());
  std::size_t k = 0;
  // Takes a run of removed lines and the run of inserted lines after it and interleaves them:
  // three removed and one inserted come out as removed, inserted, removed, removed. An insertion
  // with no removal before it passes straight through.
  while (k < found.size()) {
    if (!found[k].deleted) {
      ordered.push_back(found[k++]);
      continue;
    }
    const std::size_t deleted_begin = k;
    while (k < found.size() && found[k].deleted) ++k;
    const std::size_t inserted_begin = k;
    while (k < found.size() && !found[k].deleted) ++k;
    const std::size_t deleted_count = inserted_begin - deleted_begin;
    const std::size_t inserted_count = k - inserted_begin;
    for (std::size_t p = 0; p < std::max(deleted_count, inserted_count); ++p) {
      if (p < deleted_count) ordered.push_back(found[deleted_begin + p]);
      if (p < inserted_count) ordered.push_back(found[inserted_begin + p]);
    }
  }
  return ordered;
}

// Number and label are padded so that the texts line up for line numbers of up to five digits. The
// prefix needs at most 34 characters, 20 of them digits, so the buffer holds it; the text has no
// length limit and is appended separately.
std::string differing_row(const DifferingEntry& entry) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%5llu %s %-11s",
                static_cast<unsigned long long>(entry.line), entry.deleted ? "-" : "+",
                entry.deleted ? "oldText:" : "file:");
  return std::string(prefix) + std::string(entry.text);
}

std::vector<std::string> differing_rows(std::string_view old_text, const EditCandidate& candidate) {
  const std::vector<DifferingEntry> entries = differing_entries(old_text, candidate);
  // The diff may show no differing line; this row keeps the section from being empty.
  if (entries.empty()) return {"(the difference is inside a line; see the text below)"};
  std::vector<std::string> rows;
  for (std::size_t k = 0; k < entries.size() && k < kMaxDifferingRows; ++k) {
    rows.push_back(differing_row(entries[k]));
  }
  // With 11 entries, 8 are shown and the last row says 3 more.
  if (entries.size() > kMaxDifferingRows) {
    rows.push_back(std::string(kEllipsis) + " " +
                   std::to_string(entries.size() - kMaxDifferingRows) + " more differing lines");
  }
  return rows;
}

// Cuts after 80 characters rather than bytes: next_char moves pos past one whole character, so the
// cut does not fall inside one. A text of exactly 80 characters is returned without an ellipsis.
std::string quote_first_chars(std::string_view text) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size() && chars < kMaxQuotedChars) {
    next_char(text, pos);
    ++chars;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + std::string(kEllipsis);
}

// The list must not be empty, because front() is taken as the closest match. Each candidate gets a
// reason line, but differing rows and quoted text are given for the first one alone.
void append_candidates(std::string& out, std::string_view old_text,
                       const std::vector<EditCandidate>& candidates) {
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const EditCandidate& candidate = candidates[k];
    out += "  --> " + line_range_text(candidate.start_line, candidate.end_line) +
           (candidate.start_line == candidate.end_line ? " is " : " are ") +
           (k == 0 ? "the closest match" : "also similar") + ": " +
           candidate_reason(old_text, candidate) + "\n";
  }
  const EditCandidate& best = candidates.front();
  out += "  differing lines:\n";
  for (const std::string& row : differing_rows(old_text, best)) out += "  " + row + "\n";
  const std::uint64_t count = best.end_line - best.start_line + 1;
  const std::string range = line_range_text(best.start_line, best.end_line);
  if (count > kMaxQuotedLines) {
    out += "  help: " + range + " is too long to quote here; read it with read (offset " +
           std::to_string(best.start_line) + ", limit " + std::to_string(count) +
           ") and copy that text into oldText\n";
    return;
  }
  out += "  help: this is the text at " + range +
         " (the \"| \" prefix is not part of it); use it as oldText:\n";
  for (const std::string_view piece : split_lines(best.text)) {
    out += "  | " + std::string(piece) + "\n";
  }
}

// Looks up just the first non-blank line of oldText, trimmed so that its indentation does not
// matter, and leaves the loop whether or not it occurs in the file.
void append_no_candidate(std::string& out, std::string_view old_text, std::string_view file_text) {
  out += "  --> no text in the file is similar to oldText\n";
  for (const std::string_view line : split_lines(old_text)) {
    const std::string_view first = trim(line);
    if (first.empty()) continue;
    const std::vector<std::uint64_t> lines = overlapping_occurrence_lines(file_text, first);
    if (!lines.empty()) {
      out += "  --> oldText's first line \"" + quote_first_chars(first) + "\" appears at " +
             format_line_list(lines) + "\n";
    }
    break;
  }
  out +=
      "  help: read the file again and copy its current text into oldText (whitespace and all)\n";
}

}  // namespace

std::string line_range_text(std::uint64_t a, std::uint64_t b) {
  if (b <= a) return "line " + std::to_string(a);
  return "lines " + std::to_string(a) + "-" + std::to_string(b);
}

std::string format_line_count(std::uint64_t line, std::uint64_t count) {
  if (count == 1) return std::to_string(line);
  return std::to_string(line) + " (" + std::to_string(count) + " times)";
}

std::string format_line_list(const std::vector<std::uint64_t>& lines) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> groups;
  for (const std::uint64_t line : lines) {
    if (!groups.empty() && groups.back().first == line) {
      ++groups.back().second;
    } else {
      groups.emplace_back(line, 1);
    }
  }
  if (groups.empty()) return "no lines";
  std::string items;
  for (std::size_t k = 0; k < groups.size() && k < kMaxListedLines; ++k) {
    if (k > 0) items += ", ";
    items += format_line_count(groups[k].first, groups[k].second);
  }
  std::string out = (groups.size() == 1 ? "line " : "lines ") + items;
  if (groups.size() > kMaxListedLines) {
    out += " (and " + std::to_string(groups.size() - kMaxListedLines) + " more lines)";
  }
  return out;
}

std::string_view leading_whitespace(std::string_view line) {
  std::size_t end = 0;
  while (end < line.size()) {
    // Works on a copy so that end moves only after the character proves to be whitespace.
    std::size_t pos = end;
    if (!is_white_space(next_char(line, pos))) break;
    end = pos;
  }
  return line.substr(0, end);
}

// Tabs are counted as bytes, which works because a tab byte cannot be part of a longer UTF-8
// character; other whitespace is called spaces. Two tabs and two blanks give "2 tabs + 2 spaces",
// and no indentation gives "0 spaces".
std::string describe_indentation(std::string_view line) {
  const std::string_view indent = leading_whitespace(line);
  const auto tabs = static_cast<std::size_t>(std::count(indent.begin(), indent.end(), '\t'));
  const std::size_t chars = text::scalar_count(indent);
  if (tabs == 0) return std::to_string(chars) + " spaces";
  if (tabs == chars) return std::to_string(tabs) + " tabs";
  return std::to_string(tabs) + " tabs + " + std::to_string(chars - tabs) + " spaces";
}

std::string unescape_sequence(std::string_view text, std::string_view sequence, char replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    // An empty sequence would match at the same place forever, so it counts as not found.
    const std::size_t at = sequence.empty() ? std::string_view::npos : text.find(sequence, from);
    if (at == std::string_view::npos) break;
    out.append(text, from, at - from);
    out.push_back(replacement);
    from = at + sequence.size();
  }
  out.append(text, from);
  return out;
}

// Each pass works on the output of the one before, so their order affects the result: two
// backslashes and a double quote lose one backslash in the third pass and the other in the fourth.
std::string unescape_written_escapes(std::string_view text) {
  std::string out = unescape_sequence(text, "\\n", '\n');
  out = unescape_sequence(out, "\\t", '\t');
  out = unescape_sequence(out, "\\\\", '\\');
  out = unescape_sequence(out, "\\\"", '"');
  return unescape_sequence(out, "\\'", '\'');
}

std::string explain_failed_edit(std::string_view path, std::size_t index, std::string_view old_text,
                                std::string_view file_text) {
  // Brings oldText to the line ends of the file text, so that a different line-end style alone
  // does not show up as a difference.
  const std::string old = normalize_newlines(old_text);
  std::string out =
      "error: " + edit_label(index) + ".oldText not found in " + std::string(path) + "\n";
  const std::vector<EditCandidate> candidates = collect_candidates(file_text, old);
  if (candidates.empty()) {
    append_no_candidate(out, old, file_text);
  } else {
    append_candidates(out, old, candidates);
  }
  // Drops the final line feed; join_edit_errors supplies the gap between reports.
  out.resize(trim_end(out).size());
  return out;
}

std::string empty_edit_error(std::string_view path, std::size_t index) {
  return "error: " + edit_label(index) + ".oldText is empty in " + std::string(path) +
         " - provide the exact text to replace";
}

// Also used by apply_edits when the matched text already equals newText, or when the edits
// together leave the base unchanged.
std::string identical_edit_error(std::string_view path, std::size_t index) {
  return "error: " + edit_label(index) + ".oldText and newText are identical in " +
         std::string(path) + " - this edit would change nothing";
}

std::string overlap_edit_error(std::string_view path, const EditLineSpan& first,
                               const EditLineSpan& second) {
  return "error: " + edit_label(first.index) + " (" +
         line_range_text(first.first_line, first.last_line) + ") and " + edit_label(second.index) +
         " (" + line_range_text(second.first_line, second.last_line) + ") overlap in " +
         std::string(path) +
         "\n  help: merge them into one edit, or make each oldText target a disjoint region";
}

std::string ambiguous_edit_error(std::string_view path, std::size_t index, std::size_t count,
                                 const std::vector<std::uint64_t>& start_lines) {
  return "error: " + edit_label(index) + ".oldText occurs " + std::to_string(count) + " times in " +
         std::string(path) + " (" + format_line_list(start_lines) +
         ")\n  help: include the surrounding lines that distinguish the intended occurrence, or "
         "set replaceAll: true to change every occurrence";
}

// Errors arrive grouped by checking step, so they are put back in edit order; the stable sort
// keeps several errors of one edit in the order they were found.
std::string join_edit_errors(std::vector<EditError> errors) {
  std::stable_sort(errors.begin(), errors.end(),
                   [](const EditError& a, const EditError& b) { return a.index < b.index; });
  std::string out;
  for (std::size_t k = 0; k < errors.size(); ++k) {
    if (k > 0) out += "\n\n";
    out += errors[k].message;
  }
  return out;
}

std::string invalid_spans_error() {
  return "error: invalid replacement spans: overlapping, unordered, or out of bounds";
}

std::string view_match_note(std::size_t index, std::uint64_t first_line, std::uint64_t last_line) {
  return "note: " + edit_label(index) + " matched after normalizing trailing whitespace/quotes (" +
         line_range_text(first_line, last_line) + ")";
}

std::string brace_location_text(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  if (ranges.empty()) return "no lines";
  const std::string first = line_range_text(ranges.front().first, ranges.front().second);
  if (ranges.size() == 1) return first;
  return first + ", and " + std::to_string(ranges.size() - 1) + " more";
}

// delta must not be zero, which add_brace_warnings ensures. Its sign picks the bracket shown: -2
// for braces reads "-2 '}'", and the plus sign is added by hand because to_string writes only a
// minus.
std::string brace_balance_warning(std::size_t index, std::int64_t delta, char opening, char closing,
                                  std::string_view location) {
  const std::string amount = (delta > 0 ? "+" : "") + std::to_string(delta);
  return "warning: " + edit_label(index) + " changes brace balance by " + amount + " '" +
         std::string(1, delta > 0 ? opening : closing) + "' (" + std::string(location) + ")";
}

}  // namespace qel::edit
