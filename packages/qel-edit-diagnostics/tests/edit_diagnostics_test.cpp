// The texts said about edits that cannot be applied: the small messages,
// the not-found report, and both as the host receives them.
#include "edit_diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit_fixture.hpp"

namespace qel::edit::testing {
namespace {

TEST(DiagnosticTexts, LineRangesAndCounts) {
  EXPECT_EQ(line_range_text(4, 4), "line 4");
  // An end before the start is shown as the single start line, not as a backward range.
  EXPECT_EQ(line_range_text(4, 2), "line 4");
  EXPECT_EQ(line_range_text(4, 9), "lines 4-9");
  EXPECT_EQ(format_line_count(9, 1), "9");
  EXPECT_EQ(format_line_count(9, 2), "9 (2 times)");
}

TEST(DiagnosticTexts, FormatsLineLists) {
  // Equal neighbours are merged into one entry, but equal numbers that stand apart are not, as in
  // {3, 7, 3}. At most eight entries are shown, and the rest is counted in entries: the last list
  // has eleven numbers but ten entries, so two are left over.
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
  // Tabs are counted apart from the other white space, and each character counts once whatever its
  // width or byte length. The no-break space takes two bytes but adds one space. A line of white
  // space alone is indentation from end to end.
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
  // U+3000 takes three bytes and must come back whole; a byte-wise cut would leave broken UTF-8.
  EXPECT_EQ(leading_whitespace(" \t\xE3\x80\x80x y"), " \t\xE3\x80\x80");
  EXPECT_EQ(leading_whitespace("x "), "");
}

TEST(DiagnosticTexts, UnescapesLeftToRightWithoutOverlap) {
  EXPECT_EQ(unescape_sequence("a\\nb\\n", "\\n", '\n'), "a\nb\n");
  // The input is three backslashes. The first two become one and the third has no partner, which
  // leaves two. These are not read again, or they would shrink to one.
  EXPECT_EQ(unescape_sequence("\\\\\\", "\\\\", '\\'), "\\\\");
  EXPECT_EQ(unescape_sequence("plain", "\\n", '\n'), "plain");
}

TEST(DiagnosticTexts, SmallErrorMessages) {
  // The index is printed as it is passed in, so edits are counted from 0 while lines are counted
  // from 1.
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
  // The first location is written out and the others are just counted, which keeps the warning to
  // one line however many places an edit changes.
  EXPECT_EQ(brace_location_text({{2, 2}, {5, 6}, {9, 9}}), "line 2, and 2 more");
  // The sign selects the character that is named: +3 names the opening one, and -1 below names the
  // closing one.
  EXPECT_EQ(brace_balance_warning(0, 3, '{', '}', "line 2, and 2 more"),
            "warning: edits[0] changes brace balance by +3 '{' (line 2, and 2 more)");
  EXPECT_EQ(brace_balance_warning(4, -1, '(', ')', "lines 1-2"),
            "warning: edits[4] changes brace balance by -1 ')' (lines 1-2)");
}

TEST(DiagnosticTexts, JoinsErrorsByEditIndexStably) {
  // Both errors of edit 0 keep the order in which they were added, so the sort must be stable.
  // Reports are separated by one blank line, with nothing after the last.
  EXPECT_EQ(join_edit_errors({{2, "c"}, {0, "a1"}, {1, "b"}, {0, "a2"}}), "a1\n\na2\n\nb\n\nc");
  EXPECT_EQ(join_edit_errors({{5, "only"}}), "only");
  EXPECT_EQ(join_edit_errors({}), "");
}

// Joins numbered lines without a final line feed: 1 to 2 with prefix "r" gives "r1\nr2". Callers
// that need the line ended add the line feed themselves.
std::string lines_of(int first, int last, const std::string& prefix) {
  std::string text;
  for (int k = first; k <= last; ++k) {
    if (k > first) text += "\n";
    text += prefix + std::to_string(k);
  }
  return text;
}

TEST(FailureReport, QuotesTheClosestRegionToCopy) {
  // Follows one report from top to bottom: the reason, the differing rows, then the region to
  // copy. Both rows carry the file's line number, 2, although oldText has just one line. The
  // quoted line keeps its real tab, so it can be used as oldText once the prefix is removed.
  EXPECT_EQ(explain_failed_edit("src/main.c", 0, "  foo();", "fn main() {\n\tfoo();\n}\n"),
            "error: edits[0].oldText not found in src/main.c\n"
            "  --> line 2 is the closest match: only indentation differs (file uses 1 tabs, "
            "oldText 2 spaces)\n"
            "  differing lines:\n"
            "      2 - oldText:     foo();\n"
            "      2 + file:      \tfoo();\n"
            "  help: this is the text at line 2 (the \"| \" prefix is not part of it); use it as "
            "oldText:\n"
            "  | \tfoo();");
}

TEST(FailureReport, NamesOtherCandidatesAsAlsoSimilar) {
  EXPECT_EQ(explain_failed_edit("f", 3, "alpha ", "  alpha\nalpha beta\n"),
            "error: edits[3].oldText not found in f\n"
            "  --> line 1 is the closest match: only indentation differs (file uses 2 spaces, "
            "oldText 0 spaces)\n"
            "  --> line 2 is also similar: the line's text differs (see the differing line below)\n"
            "  differing lines:\n"
            "      1 - oldText:   alpha \n"
            "      1 + file:        alpha\n"
            "  help: this is the text at line 1 (the \"| \" prefix is not part of it); use it as "
            "oldText:\n"
            "  |   alpha");
}

// Cuts out the first arrow line, which names the closest region, so that the cases below need not
// repeat the full report. The report must contain an arrow line, since substr throws when the
// search finds none.
std::string reason_line(const std::string& report) {
  const auto start = report.find("  --> ");
  return report.substr(start, report.find('\n', start) - start);
}

TEST(FailureReport, SaysHowTheRegionDiffers) {
  const std::string filler = lines_of(1, 9, "filler ") + "\n";
  struct Case {
    const char* what;
    std::string file;
    std::string old_text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"escapes", "a\nb\n", "a\\nb",
       "  --> lines 1-2 are the closest match: only escape sequences differ (oldText has "
       "\"\\n\"/\"\\t\", the file has the real characters)"},
      {"no indentation in oldText", "    return 0;", "return 0; ",
       "  --> line 1 is the closest match: only indentation differs (file uses 4 spaces, oldText 0 "
       "spaces)"},
      {"one middle line", filler + "begin\n  one();\n  two();\n  three();\nend",
       "begin\n  one();\n  TWO();\n  three();\nend",
       "  --> lines 10-14 are the closest match: first and last lines match, line 12 differs"},
      {"two middle lines", filler + "begin\n  one();\n  two();\n  three();\nend",
       "begin\n  ONE();\n  two();\n  THREE();\nend",
       "  --> lines 10-14 are the closest match: first and last lines match, lines 11-13 differ"},
      {"one more line", "if (a) {\n  b();\n  c();\n}", "if (a) {\n  b();\n}",
       "  --> lines 1-4 are the closest match: the file region has 1 more line(s) than oldText"},
      {"trailing white space", "x\na b  \ny", "a b\t",
       "  --> line 2 is the closest match: only the spacing inside the lines differs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_line(explain_failed_edit("p", 0, c.old_text, c.file)), c.expected) << c.what;
  }
}

TEST(FailureReport, ListsAtMostEightDifferingRows) {
  // Ten lines differ between matching first and last lines. Each gives a row for oldText and a row
  // for the file, 20 in all; eight rows, or four pairs, are shown and the other 12 are counted.
  // The bytes E2 80 A6 are the ellipsis character.
  std::string file = "begin\n" + lines_of(1, 10, "new row ") + "\nend";
  std::string old_text = "begin\n" + lines_of(1, 10, "old line ") + "\nend";
  const std::string report = explain_failed_edit("p", 0, old_text, file);
  EXPECT_NE(report.find("  differing lines:\n"
                        "      2 - oldText:   old line 1\n"
                        "      2 + file:      new row 1\n"
                        "      3 - oldText:   old line 2\n"
                        "      3 + file:      new row 2\n"
                        "      4 - oldText:   old line 3\n"
                        "      4 + file:      new row 3\n"
                        "      5 - oldText:   old line 4\n"
                        "      5 + file:      new row 4\n"
                        "  \xE2\x80\xA6 12 more differing lines\n"
                        "  help: this is the text at lines 1-12"),
            std::string::npos)
      << report;
}

TEST(FailureReport, QuotesThirtyLinesAndPointsToReadBeyond) {
  const std::string thirty = "x\ny\n" + lines_of(1, 30, "  entry ");
  const std::string quoted = explain_failed_edit("p", 0, lines_of(1, 30, "entry "), thirty);
  EXPECT_NE(quoted.find("  help: this is the text at lines 3-32 (the \"| \" prefix is not part of "
                        "it); use it as oldText:\n  |   entry 1\n"),
            std::string::npos)
      << quoted;
  // The 15 characters are the line feed, the four-character prefix and the ten of "  entry 30".
  // They show that the last line is quoted too and that no line feed follows it.
  EXPECT_EQ(quoted.substr(quoted.size() - 15), "\n  |   entry 30");

  const std::string thirty_one = "x\ny\n" + lines_of(1, 31, "  entry ");
  const std::string pointed = explain_failed_edit("p", 0, lines_of(1, 31, "entry "), thirty_one);
  // One line more than thirty and the report gives read arguments instead of the text: the offset
  // is the first line, 3, and the limit is 33 - 3 + 1 = 31 lines.
  EXPECT_EQ(pointed.substr(pointed.find("  help:")),
            "  help: lines 3-33 is too long to quote here; read it with read (offset 3, limit 31) "
            "and copy that text into oldText");
}

TEST(FailureReport, ShowsWhereTheFirstLineAppearsWhenNothingIsSimilar) {
  const std::string file =
      "alpha beta gamma\ndelta epsilon\nthis is a long line with zz in it\nomega\nkappa lambda\n"
      "theta\nanother long line that holds zz too\niota\nzz zz and plenty more words to make it "
      "long\n";
  EXPECT_EQ(explain_failed_edit("notes.txt", 1, "  zz\nqqqqqqqqqqqqqqqqqqq", file),
            "error: edits[1].oldText not found in notes.txt\n"
            "  --> no text in the file is similar to oldText\n"
            "  --> oldText's first line \"zz\" appears at lines 3, 7, 9 (2 times)\n"
            "  help: read the file again and copy its current text into oldText (whitespace and "
            "all)");
}

TEST(FailureReport, CutsALongFirstLineAtEightyCharacters) {
  const std::string first(85, 'w');
  const std::string file = "start " + first + std::string(400, '.') + "\n";
  const std::string report = explain_failed_edit("p", 0, first + "\n" + std::string(30, 'q'), file);
  // 80 of the 85 characters are shown, and the ellipsis after them tells the reader that the line
  // goes on.
  EXPECT_NE(report.find("  --> oldText's first line \"" + std::string(80, 'w') +
                        "\xE2\x80\xA6\" appears at line 1\n"),
            std::string::npos)
      << report;
}

TEST(FailureReport, BlankOldTextAndNoMatchAnywhere) {
  // The same report serves two situations: a blank oldText has no first line worth looking up, and
  // "qqqq" is looked up but does not occur. In both the line about where the first line appears is
  // left out.
  const std::string expected =
      "error: edits[0].oldText not found in p\n"
      "  --> no text in the file is similar to oldText\n"
      "  help: read the file again and copy its current text into oldText (whitespace and all)";
  EXPECT_EQ(explain_failed_edit("p", 0, "  \n\t", "a\nb\n"), expected);
  EXPECT_EQ(explain_failed_edit("p", 0, "qqqq", "a\nb\n"), expected);
}

TEST(FailureReport, DifferenceInsideALine) {
  // oldText equals the file here, so no row differs. The report then prints a sentence in place of
  // the rows, so that the heading is not followed by nothing.
  const std::string report = explain_failed_edit("p", 0, "x", "x");
  EXPECT_NE(report.find("  differing lines:\n  (the difference is inside a line; see the text "
                        "below)\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.back(), '\n');
}

class EditReportThroughPlugin : public EditPluginTest {};

TEST_F(EditReportThroughPlugin, NotFoundReportQuotesTheFileAndWritesNothing) {
  // The file has CRLF line ends, but the expected report shows its lines without the carriage
  // return.
  const std::string original = "int main() {\r\n\treturn 0;\r\n}\r\n";
  write_file(dir_.file("main.c"), original);
  const auto outcome = edit("main.c", "  return 0;", "return 1;");
  EXPECT_EQ(outcome.status, 2u);
  EXPECT_EQ(outcome.text,
            "error: edits[0].oldText not found in main.c\n"
            "  --> line 2 is the closest match: only indentation differs (file uses 1 tabs, "
            "oldText 2 spaces)\n"
            "  differing lines:\n"
            "      2 - oldText:     return 0;\n"
            "      2 + file:      \treturn 0;\n"
            "  help: this is the text at line 2 (the \"| \" prefix is not part of it); use it as "
            "oldText:\n"
            "  | \treturn 0;");
  // Compared byte by byte, so a file rewritten with plain line feeds would fail here even if its
  // lines were the same.
  EXPECT_EQ(read_file(dir_.file("main.c")), original);
}

TEST_F(EditReportThroughPlugin, SeveralFailuresAreReportedTogetherInIndexOrder) {
  const std::string original = "alpha\nbeta\nbeta\n";
  write_file(dir_.file("notes.txt"), original);
  // The three edits fail for three reasons: the first text is missing, the second occurs twice,
  // and the third occurs once but changes nothing. One call must report them together, so that the
  // caller can correct them in one go.
  const auto outcome = call({{"path", "notes.txt"},
                             {"edits",
                              {{{"oldText", "qqqq"}, {"newText", "x"}},
                               {{"oldText", "beta"}, {"newText", "gamma"}},
                               {{"oldText", "alpha"}, {"newText", "alpha"}}}}});
  EXPECT_EQ(outcome.status, 2u);
  EXPECT_EQ(outcome.text,
            "error: edits[0].oldText not found in notes.txt\n"
            "  --> no text in the file is similar to oldText\n"
            "  help: read the file again and copy its current text into oldText (whitespace and "
            "all)\n\n"
            "error: edits[1].oldText occurs 2 times in notes.txt (lines 2, 3)\n"
            "  help: include the surrounding lines that distinguish the intended occurrence, or "
            "set replaceAll: true to change every occurrence\n\n"
            "error: edits[2].oldText and newText are identical in notes.txt - this edit would "
            "change nothing");
  // The file must stay as it was, because a failed edit keeps the whole call from writing.
  EXPECT_EQ(read_file(dir_.file("notes.txt")), original);
}

}  // namespace
}  // namespace qel::edit::testing
