// Application through the real entry: every report kind, the view route and
// the warnings; nothing is written when any edit fails.
#include "edit_apply.hpp"

#include <gtest/gtest.h>

#include "edit_fixture.hpp"

namespace qel::edit::testing {
namespace {

class EditApplyTest : public EditPluginTest {
 protected:
  void SetUp() override {
    EditPluginTest::SetUp();
    write_file(dir_.file("m.txt"), kText);
  }
  ToolReply edits(const json::Value& list) { return call({{"path", "m.txt"}, {"edits", list}}); }
  void expect_unchanged() { EXPECT_EQ(read_file(dir_.file("m.txt")), kText); }

  static constexpr const char* kText = "one\ntwo\nx\nfour\nfive\nsev\nx\neight\n";
};

TEST_F(EditApplyTest, FailuresReportWithTheirTexts) {
  struct Case {
    const char* name;
    json::Value list;
    std::string message;
  };
  const Case cases[] = {
      {"empty oldText",
       {{{"oldText", ""}, {"newText", ""}}},
       "error: edits[0].oldText is empty in m.txt - provide the exact text to replace"},
      {"identical",
       {{{"oldText", "two"}, {"newText", "two"}}},
       "error: edits[0].oldText and newText are identical in m.txt - this edit would change "
       "nothing"},
      {"identical after crlf",
       {{{"oldText", "one\r\ntwo"}, {"newText", "one\ntwo"}}},
       "error: edits[0].oldText and newText are identical in m.txt - this edit would change "
       "nothing"},
      {"ambiguous",
       {{{"oldText", "x"}, {"newText", "y"}}},
       "error: edits[0].oldText occurs 2 times in m.txt (lines 3, 7)\n  help: include the "
       "surrounding lines that distinguish the intended occurrence, or set replaceAll: true to "
       "change every occurrence"},
      {"overlap",
       {{{"oldText", "two\nx"}, {"newText", "A"}}, {{"oldText", "x\nfour"}, {"newText", "B"}}},
       "error: edits[0] (lines 2-3) and edits[1] (lines 3-4) overlap in m.txt\n  help: merge them "
       "into one edit, or make each oldText target a disjoint region"},
  };
  for (const Case& c : cases) {
    auto result = edits(c.list);
    EXPECT_EQ(result.status, 2u) << c.name;
    EXPECT_EQ(result.text, c.message) << c.name;
    // Checked after each case, because the next one relies on the same file content.
    expect_unchanged();
  }
}

TEST_F(EditApplyTest, TypographicOnlyChangeMatchesThroughTheViewAndIsANoOp) {
  const std::string original = "say \"five\"\n";
  write_file(dir_.file("q.txt"), original);
  // The curly quotes match the file's straight ones through the view, and the replacement is then
  // the text that already stands there. The literal is split after \x9C because the "f" of "five"
  // is a hex digit and would be read as part of the escape.
  auto result = call({{"path", "q.txt"},
                      {"oldText",
                       "say \xE2\x80\x9C"
                       "five\xE2\x80\x9D"},
                      {"newText", "say \"five\""}});
  EXPECT_EQ(result.status, 2u);
  EXPECT_EQ(result.text,
            "error: edits[0].oldText and newText are identical in q.txt - this edit would change "
            "nothing");
  EXPECT_EQ(read_file(dir_.file("q.txt")), original);
}

TEST_F(EditApplyTest, NotFoundAndOtherErrorsAreJoinedInIndexOrder) {
  auto result = edits(
      {{{"oldText", "missing line"}, {"newText", "z"}}, {{"oldText", "x"}, {"newText", "y"}}});
  ASSERT_EQ(result.status, 2u);
  EXPECT_TRUE(result.text.starts_with("error: edits[0].oldText not found in m.txt\n"))
      << result.text;
  // The blank line separates two reports. The search for it also proves that the second edit is
  // still checked after the first has failed.
  auto second = result.text.find("\n\nerror: edits[1].oldText occurs 2 times in m.txt");
  EXPECT_NE(second, std::string::npos) << result.text;
  EXPECT_NE(result.text.back(), '\n');
  expect_unchanged();
}

TEST_F(EditApplyTest, TouchingEditsAndReplaceAllApply) {
  // "one\n" covers bytes 0 to 4, end excluded, and "two" starts at byte 4, so the edits touch
  // without sharing a byte. The count of 4 blocks is one for each of these and two for the
  // replaced "x"; each new "{x" adds an unclosed brace, hence +2.
  auto result = edits({{{"oldText", "one\n"}, {"newText", "1\n"}},
                       {{"oldText", "two"}, {"newText", "2"}},
                       {{"oldText", "x"}, {"newText", "{x"}, {"replaceAll", true}}});
  ASSERT_EQ(result.status, 1u) << result.text;
  EXPECT_EQ(result.content,
            "Successfully replaced 4 block(s) in m.txt.\n"
            "warning: edits[2] changes brace balance by +2 '{' (line 3, and 1 more)");
  EXPECT_EQ(read_file(dir_.file("m.txt")), "1\n2\n{x\nfour\nfive\nsev\n{x\neight\n");
}

TEST_F(EditApplyTest, ViewRouteMatchGivesANote) {
  write_file(dir_.file("q.txt"), "say \xE2\x80\x9Chi\xE2\x80\x9D   \nend\n");
  auto result =
      call({{"path", "q.txt"}, {"oldText", "say \"hi\"\nend"}, {"newText", "say \"bye\"\nend"}});
  ASSERT_EQ(result.status, 1u) << result.text;
  // oldText has straight quotes and no spaces before the line feed, so it does not occur in the
  // file as written, and the note tells the caller that the match was not exact.
  EXPECT_EQ(result.content,
            "Successfully replaced 1 block(s) in q.txt.\n"
            "note: edits[0] matched after normalizing trailing whitespace/quotes (lines 1-2)");
  // The whole matched region is replaced, including the curly quotes and the three trailing
  // spaces. The last line feed lies outside it and stays.
  EXPECT_EQ(read_file(dir_.file("q.txt")), "say \"bye\"\nend\n");
}

TEST(ApplyEdits, OccurrencesAndStartLines) {
  EXPECT_TRUE(find_all_occurrences("aaa", "").empty());
  // Occurrences to be replaced must not share bytes, so the search goes on from the end of each
  // one and skips the "aa" at offset 1.
  EXPECT_EQ(find_all_occurrences("aaaa", "aa"), (std::vector<Occurrence>{{0, 2}, {2, 4}}));
  const std::string text = "a\nb a\na\n";
  // The three "a" stand at offsets 0, 4 and 6, one on each line.
  EXPECT_EQ(occurrence_start_lines(find_all_occurrences(text, "a"), text, nullptr),
            (std::vector<uint64_t>{1, 2, 3}));
}

TEST(ApplyEdits, BraceWarningsComeInBraceParenBracketOrder) {
  // The new text adds a "{" and loses the "(", while the ")" stays. Braces go from 0 to +1 and
  // parentheses from 0 to -1; a surplus is named by the opening character and a deficit by the
  // closing one.
  auto applied = apply_edits("f(x)\n", {{"f(x)", "{f x)"}}, "p");
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(applied->warnings, (std::vector<std::string>{
                                   "warning: edits[0] changes brace balance by +1 '{' (line 1)",
                                   "warning: edits[0] changes brace balance by -1 ')' (line 1)"}));
  EXPECT_EQ(applied->new_text, "{f x)\n");
}

}  // namespace
}  // namespace qel::edit::testing
