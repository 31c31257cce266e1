/*
 * Tests the search for file regions that resemble an oldText which was not found. Most cases call
 * collect_candidates and compare the pass name, line range and text of what it returns; others
 * call its parts directly: order_candidates for the ranking, closest for the fallback window, and
 * overlapping_occurrence_lines. Line numbers count from 1 and ranges include their last line.
 */
#include "semantic_edit/candidates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "semantic_edit/chain.hpp"
#include "semantic_edit/closest.hpp"

namespace qel::edit {
namespace {

struct Placed {
  std::string pass;
  std::uint64_t start;
  std::uint64_t end;
  std::string text;
  bool operator==(const Placed&) const = default;
};

// Lets a failed EXPECT_EQ print the candidates readably instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Placed& p) {
  return out << p.pass << " " << p.start << "-" << p.end << " [" << p.text << "]";
}

// Copies the pass name into a std::string, so that equality compares its characters and not a
// pointer.
std::vector<Placed> placed(const std::vector<EditCandidate>& candidates) {
  std::vector<Placed> out;
  for (const auto& c : candidates) out.push_back({c.pass, c.start_line, c.end_line, c.text});
  return out;
}

std::string numbered_lines(int count, const char* prefix = "line") {
  std::string text;
  for (int k = 1; k <= count; ++k) text += std::string(prefix) + " " + std::to_string(k) + "\n";
  return text;
}

TEST(CandidateSearch, PlacesProposalsOnWholeLines) {
  struct Case {
    const char* what;
    std::string file;
    std::string old_text;
    std::vector<Placed> expected;
  };
  // A doubled backslash before n puts the two characters backslash and n into oldText. Such a text
  // is still one line, however many lines it has once unescaped, and the limits of the last escape
  // cases are measured against that one line.
  const std::vector<Case> cases = {
      {"white space only gives nothing, not even the fallback", "  \n\t\n", " \t\n ", {}},
      {"part of a line becomes the whole line",
       "a\ncall foo bar;\nb",
       "  foo bar\n",
       {{"trimmed_boundary", 2, 2, "call foo bar;"}}},
      {"a proposal ending in a line feed ends on the line it ends",
       "x\ny",
       "x\\n",
       {{"escape_normalized", 1, 1, "x"}}},
      {"a proposal ending in a multi-byte character",
       "a\ncaf\xC3\xA9\nb",
       "caf\xC3\xA9",
       {{"simple", 2, 2, "caf\xC3\xA9"}}},
      {"the first occurrence is used",
       "food\nbar foo\n",
       "  foo",
       {{"trimmed_boundary", 1, 1, "food"}}},
      {"two passes on the same lines keep the earlier one",
       "a b c d",
       " b c",
       {{"simple", 1, 1, "a b c d"}}},
      {"a one-line oldText accepts six lines",
       "a\nb\nc\nd\ne\nf\ng",
       "a\\nb\\nc\\nd\\ne\\nf",
       {{"escape_normalized", 1, 6, "a\nb\nc\nd\ne\nf"}}},
      {"a one-line oldText drops seven lines",
       "a\nb\nc\nd\ne\nf\ng",
       "a\\nb\\nc\\nd\\ne\\nf\\ng",
       {}},
      {"crlf texts are normalised first",
       "one\r\ntwo\r\n",
       "one\r\n  two",
       {{"line_trimmed", 1, 2, "one\ntwo"}}},
  };
  for (const auto& c : cases) {
    // The whole list is compared, so an extra candidate fails a case just as a missing one does.
    EXPECT_EQ(placed(collect_candidates(c.file, c.old_text)), c.expected) << c.what;
  }
}

TEST(CandidateSearch, TwoLineOldTextAcceptsNineLines) {
  const std::string file = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj";
  // The one real line feed makes this oldText two lines long. Unescaped it covers the nine lines a
  // to i and is kept; the second text covers ten and is dropped.
  const auto nine = collect_candidates(file, "a\\nb\\nc\\nd\\ne\\nf\\ng\\nh\ni");
  ASSERT_EQ(nine.size(), 1u);
  EXPECT_EQ(nine[0].end_line, 9u);
  EXPECT_TRUE(collect_candidates(file, "a\\nb\\nc\\nd\\ne\\nf\\ng\\nh\\ni\nj").empty());
}

TEST(CandidateSearch, OrdersByLineCountThenSimilarity) {
  // The pass names serve as labels here, so that the resulting order can be read back by name.
  const auto make = [](const char* pass, std::uint64_t start, std::uint64_t end, std::string text) {
    return EditCandidate{std::move(text), pass, start, end};
  };
  const std::string old_text = "alpha\nbeta\ngamma";
  // The three-line candidates have oldText's own line count and go first. Among them
  // "alpha\nbeta\ngamm" shares 15 of 16 characters, 2 x 15 / 31 = 0.97, while the least similar
  // shares just the two line feeds, 4 / 27 = 0.15. The two- and four-line candidates are each one
  // line off and do not make the list of three.
  const auto ordered = order_candidates(
      {
          make("two lines", 1, 2, "alpha\nbeta"),
          make("four lines", 3, 6, "alpha\nbeta\ngamma\ndelta"),
          make("three, less similar", 7, 9, "xxx\nyyy\nzzz"),
          make("three, similar", 10, 12, "alpha\nbeta\ngamm"),
          make("three, equally similar but later", 13, 15, "alpha\nbeta\ngamm"),
      },
      old_text);
  std::vector<std::string> passes;
  for (const auto& c : ordered) passes.emplace_back(c.pass);
  EXPECT_EQ(passes, (std::vector<std::string>{"three, similar", "three, equally similar but later",
                                              "three, less similar"}));
}

TEST(CandidateSearch, FallsBackToTheClosestWindow) {
  const std::string file = "int main() {\n  return 0;\n}\n";
  const auto candidates = collect_candidates(file, "int mein() {\n  retrun 1;\n}");
  // context_aware cannot anchor on the misspelt first line, block_anchor on
  // its first line either, so only the fallback places anything.
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_STREQ(candidates[0].pass, "closest-candidate");
  EXPECT_EQ(candidates[0].start_line, 1u);
  EXPECT_EQ(candidates[0].end_line, 3u);
  // This text has just the space in common with the file, which is too little even for the
  // fallback.
  EXPECT_TRUE(collect_candidates(file, "qqqqqqqq zzzz").empty());
}

TEST(ClosestWindow, ScoresWindowsOfNToTwoNLines) {
  // Start lines resemble "head"; the best window is the earliest best one.
  const std::string file = "head\nbody one\ntail\nhead\nbody two\nextra\ntail";
  const auto best = closest(file, "head\nbody two\nextra\ntail", 50);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->start_line, 4u);
  EXPECT_EQ(best->end_line, 7u);
  EXPECT_EQ(best->text, "head\nbody two\nextra\ntail");

  // Only the first start line is considered with a limit of one.
  const auto first_only = closest(file, "head\nbody two\nextra\ntail", 1);
  ASSERT_TRUE(first_only.has_value());
  EXPECT_EQ(first_only->start_line, 1u);

  // A start line too close to the end of the file gives no window.
  EXPECT_FALSE(closest("x\ny\nhead", "head\nmore\nlines", 50).has_value());
  EXPECT_FALSE(closest("anything", " \n ", 50).has_value());
}

TEST(ClosestWindow, ConsidersOnlyTheFirstFiftyStartLines) {
  std::string file;
  for (int k = 0; k < 50; ++k) file += "value = " + std::to_string(k) + "\nzzz\n";
  file += "value = target\nwanted line\n";
  const auto best = closest(file, "value = target\nwanted line", 50);
  ASSERT_TRUE(best.has_value());
  EXPECT_LT(best->start_line, 100u);
  const auto with_more = closest(file, "value = target\nwanted line", 51);
  ASSERT_TRUE(with_more.has_value());
  EXPECT_EQ(with_more->start_line, 101u);
}

// Scoring the start lines spends the same work bound as the windows: two
// lines of 100 000 characters against a first line as long exhaust it, so a
// matching third line is never reached.
TEST(ClosestWindow, StartLineScanStopsAtTheWorkBound) {
  std::string first;
  for (int k = 0; k < 10000; ++k) first += "aaaaaaaaab";
  const std::string unlike(100000, 'b');  // similarity 0.1 to `first`
  // 100 000 characters take 1563 mask words, so scoring one such line costs about 156 million word
  // steps. Two cost about 313 million, above the limit of 2^28, about 268 million; a single unlike
  // line stays below it.
  const std::string file = unlike + "\n" + unlike + "\n" + first + "\nend";
  EXPECT_FALSE(closest(file, first, 50).has_value());
  // Below the bound the same line is found.
  const auto found = closest(unlike + "\n" + first + "\nend", first, 50);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->start_line, 2u);
}

TEST(OccurrenceLines, ListsOverlappingOccurrences) {
  // "aa" stands in "aaa" at offsets 0 and 1, and its line is listed once for each.
  EXPECT_EQ(overlapping_occurrence_lines("x\naaa\nb", "aa"), (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(overlapping_occurrence_lines("ab\nab ab\n\nab", "ab"),
            (std::vector<std::uint64_t>{1, 2, 2, 4}));
  EXPECT_TRUE(overlapping_occurrence_lines("abc", "").empty());
  EXPECT_TRUE(overlapping_occurrence_lines("abc", "d").empty());
  // The characters are two bytes long, so the overlapping pairs begin at bytes 0 and 2.
  EXPECT_EQ(overlapping_occurrence_lines("\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"),
            (std::vector<std::uint64_t>{1, 1}));
}

TEST(CandidateSearch, KeepsAtMostThree) {
  // Every "value" line resembles the first line; the passes place at most
  // one each, and the list never holds more than three.
  std::string file = numbered_lines(40, "value");
  const auto candidates = collect_candidates(file, "value 3\n  value 4\nvalue 5 \nvalue 6x");
  EXPECT_LE(candidates.size(), 3u);
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates[0].start_line, 3u);
}

}  // namespace
}  // namespace qel::edit
