/*
 * Checks the exact wording of the text builders declared in edit_diagnostics.hpp by calling each
 * with literal arguments and comparing the whole result. Neither a host nor a file on disk takes
 * part, so a failure points straight at the builder. Small helpers such as line_range_text and
 * format_line_list are tested apart from the full messages that show the same forms. A changed
 * word, space or line break in a builder needs the same change here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit_diagnostics.hpp"

namespace qel::edit {
namespace {

TEST(DiagnosticTexts, LineRangesAndCounts) {
  EXPECT_EQ(line_range_text(4, 4), "line 4");
  // An end before the start collapses to the start line instead of printing a reversed range.
  EXPECT_EQ(line_range_text(4, 2), "line 4");
  EXPECT_EQ(line_range_text(4, 9), "lines 4-9");
  EXPECT_EQ(format_line_count(9, 1), "9");
  EXPECT_EQ(format_line_count(9, 2), "9 (2 times)");
}

TEST(DiagnosticTexts, FormatsLineLists) {
  // Only neighbouring repeats are folded: {9, 9} becomes "9 (2 times)", while {3, 7, 3} lists both
  // 3s. Eight entries are printed at most. In the last case the two 1s share one entry, so 1 to 8
  // fill the list and 9 and 10 are the "2 more".
  const std::vector<std::pair<std::vector<std::uint64_t>, std::string>> cases = {
      {{}, "no lines"},
      {{3}, "line 3"},
      {{3, 3}, "line 3 (2 times)"},
      {{3, 7}, "lines 3, 7"},
      {{3, 7, 9, 9}, "lines 3, 7, 9 (2 times)"},
      {{3, 7, 3}, "lines 3, 7, 3"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "lines 1, 2, 3, 4, 5, 6, 7, 8"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, "lines 1, 2, 3, 4, 5, 6, 7, 8 (and 1 more lines)"},
      {{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       "lines 1 (2 times), 2, 3, 4, 5, 6, 7, 8 (and 2 more lines)"},
  };
  for (const auto& [lines, expected] : cases) EXPECT_EQ(format_line_list(lines), expected);
}

TEST(DiagnosticTexts, DescribesIndentation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x", "0 spaces"},
      {"    x", "4 spaces"},
      {"\tx", "1 tabs"},
      {"\t\tx", "2 tabs"},
      {"\t  x", "1 tabs + 2 spaces"},
      {"\xC2\xA0 x", "2 spaces"},  // other white space counts as spaces
      {"   ", "3 spaces"},
  };
  for (const auto& [line, expected] : cases)
    EXPECT_EQ(describe_indentation(line), expected) << line;
  // The bytes E3 80 80 are one UTF-8 encoded ideographic space, so the prefix has to be cut after
  // whole characters. The space between x and y is not part of it.
  EXPECT_EQ(leading_whitespace(" \t\xE3\x80\x80x y"), " \t\xE3\x80\x80");
  EXPECT_EQ(leading_whitespace("x "), "");
}

TEST(DiagnosticTexts, UnescapesLeftToRightWithoutOverlap) {
  EXPECT_EQ(unescape_sequence("a\\nb\\n", "\\n", '\n'), "a\nb\n");
  // The input is three backslashes. The first two form one match and become a single backslash,
  // the third stays as it is, which gives two.
  EXPECT_EQ(unescape_sequence("\\\\\\", "\\\\", '\\'), "\\\\");
  EXPECT_EQ(unescape_sequence("plain", "\\n", '\n'), "plain");
}

TEST(DiagnosticTexts, SmallErrorMessages) {
  EXPECT_EQ(empty_edit_error("src/a.rs", 2),
            "error: edits[2].oldText is empty in src/a.rs - provide the exact text to replace");
  EXPECT_EQ(identical_edit_error("a.txt", 0),
            "error: edits[0].oldText and newText are identical in a.txt - this edit would change "
            "nothing");
  EXPECT_EQ(overlap_edit_error("a.txt", {0, 3, 3}, {1, 3, 5}),
            "error: edits[0] (line 3) and edits[1] (lines 3-5) overlap in a.txt\n"
            "  help: merge them into one edit, or make each oldText target a disjoint region");
  EXPECT_EQ(ambiguous_edit_error("/tmp/x", 1, 2, {3, 7}),
            "error: edits[1].oldText occurs 2 times in /tmp/x (lines 3, 7)\n"
            "  help: include the surrounding lines that distinguish the intended occurrence, or "
            "set replaceAll: true to change every occurrence");
  EXPECT_EQ(invalid_spans_error(),
            "error: invalid replacement spans: overlapping, unordered, or out of bounds");
  EXPECT_EQ(invalid_spans_error().size(), 74u);
  EXPECT_EQ(view_match_note(1, 4, 6),
            "note: edits[1] matched after normalizing trailing whitespace/quotes (lines 4-6)");
}

TEST(DiagnosticTexts, BraceWarnings) {
  EXPECT_EQ(brace_location_text({}), "no lines");
  EXPECT_EQ(brace_location_text({{2, 2}}), "line 2");
  // The remainder counts ranges, not lines: {5, 6} and {9, 9} cover three lines but read as "2
  // more".
  EXPECT_EQ(brace_location_text({{2, 2}, {5, 6}, {9, 9}}), "line 2, and 2 more");
  // The sign picks the brace shown: a surplus prints "+" and the opening one, a deficit prints the
  // closing one.
  EXPECT_EQ(brace_balance_warning(0, 3, '{', '}', "line 2, and 2 more"),
            "warning: edits[0] changes brace balance by +3 '{' (line 2, and 2 more)");
  EXPECT_EQ(brace_balance_warning(4, -1, '(', ')', "lines 1-2"),
            "warning: edits[4] changes brace balance by -1 ')' (lines 1-2)");
}

TEST(DiagnosticTexts, JoinsErrorsByEditIndexStably) {
  // Sorting is by index only, so "a1" stays ahead of "a2" because it came first in the input.
  EXPECT_EQ(join_edit_errors({{2, "c"}, {0, "a1"}, {1, "b"}, {0, "a2"}}), "a1\n\na2\n\nb\n\nc");
  EXPECT_EQ(join_edit_errors({{5, "only"}}), "only");
  EXPECT_EQ(join_edit_errors({}), "");
}

}  // namespace
}  // namespace qel::edit
