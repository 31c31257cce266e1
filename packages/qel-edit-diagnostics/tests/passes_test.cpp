/*
 * Checks the similarity score and the table of passes that look for oldText in a file. The score
 * is compared with a plain reference on random texts and then on text pushed in pieces. Each pass
 * is first run alone by name to show what it accepts and refuses, then the table is walked in
 * order to show which pass finds a fixture first. A pass yields the stretch of file text it would
 * replace, or nothing.
 */
#include "semantic_edit/passes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "semantic_edit/similarity.hpp"
#include "semantic_edit/text.hpp"

namespace qel::edit {
namespace {

// The two-row programme the bit-parallel form must agree with.
double reference_similarity(const std::u32string& a, const std::u32string& b) {
  // Empty texts are settled first, since two of them would make the final ratio zero divided by
  // zero.
  if (a.empty()) return b.empty() ? 1.0 : 0.0;
  if (b.empty()) return 0.0;
  std::vector<std::size_t> previous(b.size() + 1, 0), current(b.size() + 1, 0);
  for (const char32_t x : a) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Entry j is the length of the longest common subsequence of the characters of a read so far
      // and the first j of b. A match extends the diagonal entry; otherwise the better neighbour
      // is carried on.
      current[j] = x == b[j - 1] ? previous[j - 1] + 1 : std::max(current[j - 1], previous[j]);
    }
    // After the swap previous holds the newest row, which is why the result is read from it. Entry
    // 0 stays zero in both rows and the others are overwritten in the next round.
    std::swap(previous, current);
  }
  // For "ab" and "ba" the common length is 1, so the score is 2 * 1 / 4 = 0.5.
  return 2.0 * static_cast<double>(previous[b.size()]) / static_cast<double>(a.size() + b.size());
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

TEST(Similarity, GivesTheSharedCharacterRatio) {
  EXPECT_NEAR(similarity("abc", "abd"), 2.0 * 2 / 6, 1e-12);
  EXPECT_EQ(similarity("", ""), 1.0);
  EXPECT_EQ(similarity("", "x"), 0.0);
  EXPECT_EQ(similarity("x", ""), 0.0);
  EXPECT_EQ(similarity("ab", "ba"), 0.5);
  EXPECT_EQ(similarity("\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"), 1.0);  // characters, not bytes
  EXPECT_NEAR(similarity("\xC3\xA9", "e"), 0.0, 1e-12);                  // no normalisation
  EXPECT_EQ(similarity("A", "a"), 0.0);                                  // no case folding
}

TEST(Similarity, AgreesWithTheTwoRowProgrammeAcrossWordBoundaries) {
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  // A small alphabet makes common characters frequent, and its last two take two and three bytes
  // in UTF-8, so counting bytes instead of characters would change the score.
  const std::u32string alphabet = U"ab c\n\u00e9\u4e2d";
  for (int round = 0; round < 400; ++round) {
    std::u32string a, b;
    // Lengths run from 0 to 149, which covers empty texts as well as texts longer than 64 and 128
    // characters.
    const int a_length = static_cast<int>(random() % 150);
    const int b_length = static_cast<int>(random() % 150);
    for (int k = 0; k < a_length; ++k) a += alphabet[random() % alphabet.size()];
    for (int k = 0; k < b_length; ++k) b += alphabet[random() % alphabet.size()];
    EXPECT_DOUBLE_EQ(similarity(utf8(a), utf8(b)), reference_similarity(a, b))
        << a_length << " x " << b_length;
  }
}

TEST(Similarity, ScanGrowsWithoutStartingAgain) {
  const LcsPattern pattern("fn main() {\n  run();\n}");
  LcsScan scan(pattern);
  scan.push("fn main() {");
  EXPECT_DOUBLE_EQ(scan.score(), similarity("fn main() {", "fn main() {\n  run();\n}"));
  // A push appends to what was scanned before, so the score now has to equal that of both pieces
  // joined.
  scan.push("\n  go();");
  EXPECT_DOUBLE_EQ(scan.score(), similarity("fn main() {\n  go();", "fn main() {\n  run();\n}"));
}

// An empty expected value means that the pass must decline; otherwise it is the exact stretch of
// the file, with the file's own spacing and quotes.
struct PassCase {
  const char* pass;
  const char* what;
  std::string file;
  std::string old_text;
  std::optional<std::string> expected;
};

TEST(MatchingPasses, EachPassProposesWhatItTolerates) {
  const std::vector<PassCase> cases = {
      {"simple", "oldText as it is", "alpha\nbeta\n", "beta", "beta"},
      {"simple", "absent", "alpha\nbeta\n", "gamma", std::nullopt},

      {"line_trimmed", "indentation differs", "  a\n    b\nc", "a\nb", "  a\n    b"},
      {"line_trimmed", "final line feed needs a blank file line", "a\nb\nx", "a\nb\n",
       std::nullopt},
      {"line_trimmed", "final line feed meets a blank file line", "a\nb\n\nx", "a\nb\n", "a\nb\n"},
      {"line_trimmed", "blank oldText", "a\n\n", " \n\t", std::nullopt},

      {"block_anchor", "two lines are too few", "start\nend", "start\nend", std::nullopt},
      {"block_anchor", "one span whatever its score", "start\nqqqq\nend", "start\nzzzz\nend",
       "start\nqqqq\nend"},
      {"block_anchor", "two spans, both too different", "s\nqqqq\ne\ns\nwwww\ne", "s\nabcd\ne",
       std::nullopt},
      {"block_anchor", "two spans, the better one", "s\nqqqq\ne\ns\nabce\ne", "s\nabcd\ne",
       "s\nabce\ne"},
      {"block_anchor", "longer span up to 2n lines", "s\nab\ncd\ne", "s\nabcd\ne", "s\nab\ncd\ne"},

      {"whitespace_normalized", "tabs between words", "x\na\t\tb  c\n", "a b c", "a\t\tb  c"},
      {"whitespace_normalized", "blank oldText line meets a non-blank line", "a  b\nx\nc",
       "a b\n\nc", std::nullopt},

      {"indentation_flexible", "blank lines between", "one\n\ntwo\n\nthree", "one\ntwo\nthree",
       "one\n\ntwo\n\nthree"},
      {"indentation_flexible", "last line inside 3 x 3 lines", "one\n\n\n\ntwo\n\n\n\nthree",
       "one\ntwo\nthree", "one\n\n\n\ntwo\n\n\n\nthree"},
      {"indentation_flexible", "last line beyond 3 x 3 lines", "one\n\n\n\ntwo\n\n\n\n\nthree",
       "one\ntwo\nthree", std::nullopt},

      {"escape_normalized", "written-out escapes", "say(\"hi\")\nnext\tx",
       "say(\\\"hi\\\")\\nnext\\tx", "say(\"hi\")\nnext\tx"},
      {"escape_normalized", "no backslash", "a\nb", "a b", std::nullopt},

      {"trimmed_boundary", "trimmed form occurs", "call foo bar;\n", "  foo bar\n", "foo bar"},
      {"trimmed_boundary", "span between the boundary lines", "xx head yy\nother\nzz tail",
       "  head\nmiddle\ntail  ", "xx head yy\nother\nzz tail"},
      {"trimmed_boundary", "one line that no file line holds", "alpha", "  beta", std::nullopt},
      {"trimmed_boundary", "already trimmed", "alpha", "alpha", std::nullopt},

      {"context_aware", "score above one half", "a\nxxxx\nb", "a\nb", "a\nxxxx\nb"},
      {"context_aware", "score of exactly one half", "axxxxxx\nb", "a\nb", std::nullopt},
      {"context_aware", "one line is too few", "a b", "a", std::nullopt},

      {"multi_occurrence", "blank lines around oldText", "x\nfoo\nbar\ny", "\n\nfoo\n  bar\n\n",
       "foo\nbar"},
      {"multi_occurrence", "only white space", "x", " \n ", std::nullopt},

      {"unicode_normalized", "curly quotes against straight ones", "say \"hi\" now",
       "say \xE2\x80\x9Chi\xE2\x80\x9D", "say \"hi\""},
      {"unicode_normalized", "straight apostrophe against a curly one", "it\xE2\x80\x99s ok",
       "it's", "it\xE2\x80\x99s"},
      {"unicode_normalized", "match inside an expansion takes the whole character",
       "a \xEF\xAC\x81ne", "ine", "\xEF\xAC\x81ne"},
      {"unicode_normalized", "ascii file and unchanged oldText", "abc", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_pass(c.pass, c.file, c.old_text), c.expected) << c.pass << ": " << c.what;
  }
}

// One fixture per pass that no earlier pass of the table can place.
TEST(MatchingPasses, FirstPassToFindEachFixture) {
  std::string blank_lines;
  // Five lines of twenty spaces add 100 characters that oldText lacks, which pulls down a score
  // based on shared characters.
  for (int k = 0; k < 5; ++k) blank_lines += std::string(20, ' ') + "\n";
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"simple", {"keep\nthis", "this"}},
      {"line_trimmed", {"\tif (x) {\n\t\tgo();\n\t}", "if (x) {\n  go();\n}"}},
      {"block_anchor", {"begin\n  one();\n  two();\nend", "begin\n  one();\nend"}},
      {"whitespace_normalized", {"int  x\t=  1;", "int x = 1;"}},
      {"indentation_flexible", {"one\n\ntwo", "one\ntwo"}},
      {"escape_normalized", {"a\tb", "a\\tb"}},
      {"trimmed_boundary", {"pre head\nmid\npost tail", " head\ntail "}},
      {"context_aware", {"call(a)\nmiddle\ncall(b) done", "call(a)\nmidle\ncall(b)"}},
      // Blank file lines full of spaces keep context_aware below one half.
      {"multi_occurrence", {"x\nfoo\n" + blank_lines + "bar\ny", "\nfoo\n\n\n\n\n\nbar\n"}},
      {"unicode_normalized", {"a \xE2\x80\x94 b", "a - b"}},
  };
  for (const auto& [pass, texts] : cases) {
    // One input is prepared per fixture and handed to every pass tried on it.
    const PassInput input = make_pass_input(texts.first, texts.second);
    const char* first = nullptr;
    for (const SemanticPass& entry : kPassTable) {
      // Stops at the first pass with a result, so a fixture that an earlier pass can place fails
      // under that pass's name.
      if (entry.function(input)) {
        first = entry.name;
        break;
      }
    }
    ASSERT_NE(first, nullptr) << pass;
    EXPECT_EQ(std::string(first), pass);
  }
}

TEST(MatchingPasses, TableRunsInItsOrder) {
  std::vector<std::string> names;
  for (const SemanticPass& pass : kPassTable) names.emplace_back(pass.name);
  // The order decides which pass wins when several could place the same text, so moving an entry
  // can change the chosen stretch.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "simple", "line_trimmed", "block_anchor", "whitespace_normalized",
                       "indentation_flexible", "escape_normalized", "trimmed_boundary",
                       "context_aware", "multi_occurrence", "unicode_normalized"}));
  // An unknown name yields nothing, even though the text here is identical to the file.
  EXPECT_EQ(run_pass("no_such_pass", "a", "a"), std::nullopt);
}

}  // namespace
}  // namespace qel::edit
