// The unified patch against the real `diff -U4` as oracle, and the numbered
// listing of the diff detail.
#include "edit_diff.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "edit_fixture.hpp"

namespace qel::edit::testing {
namespace {

std::string lines(int first, int last, const std::string& suffix = "") {
  std::string text;
  for (int i = first; i <= last; ++i) text += "line " + std::to_string(i) + suffix + "\n";
  return text;
}

// Hunks only: both sides' two header lines are dropped (GNU adds timestamps).
std::string hunks(const std::string& patch) {
  if (patch.empty()) return patch;
  // The second newline closes the "+++" line. In "--- p\n+++ p\n@@" the newlines sit at 5 and 11,
  // so the hunks start at 12.
  size_t second = patch.find('\n', patch.find('\n') + 1);
  return patch.substr(second + 1);
}

// Runs the system's diff on two files it writes into dir and returns the hunks, or empty text when
// the inputs are equal. The names "old" and "new" are reused on each call, so one directory serves
// a whole loop, but not two calls at once.
std::string gnu_diff(const TempDir& dir, const std::string& old_text, const std::string& new_text,
                     size_t context = 4) {
  write_file(dir.file("old"), old_text);
  write_file(dir.file("new"), new_text);
  std::string command =
      "diff -U" + std::to_string(context) + " '" + dir.file("old") + "' '" + dir.file("new") + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // The exit status is not looked at, because diff exits with 1 whenever the texts differ, which
  // is the usual case here.
  pclose(pipe);
  return hunks(out);
}

struct PatchCase {
  const char* name;
  std::string old_text;
  std::string new_text;
};

std::vector<PatchCase> patch_cases() {
  std::vector<PatchCase> cases = {
      {"equal texts", lines(1, 5), lines(1, 5)},
      {"middle line", lines(1, 20), lines(1, 9) + "changed\n" + lines(11, 20)},
      {"first line", lines(1, 10), "changed\n" + lines(2, 10)},
      {"single line file", "a\n", "b\n"},
      {"insert at start", lines(1, 6), "new\n" + lines(1, 6)},
      {"delete at end", lines(1, 9), lines(1, 8)},
      {"from empty", "", "a\nb\n"},
      {"to empty", "a\nb\n", ""},
      {"no final newline both", lines(1, 6) + "last", lines(1, 6) + "final"},
      {"final newline added", lines(1, 3) + "end", lines(1, 3) + "end\n"},
      {"final newline removed", lines(1, 3) + "end\n", lines(1, 3) + "end"},
      {"gap of eight joins", lines(1, 30),
       lines(1, 9) + "x\n" + lines(11, 18) + "y\n" + lines(20, 30)},
      {"gap of nine splits", lines(1, 30),
       lines(1, 9) + "x\n" + lines(11, 19) + "y\n" + lines(21, 30)},
      {"block replaced", lines(1, 12), lines(1, 4) + lines(5, 8, " edited") + lines(9, 12)},
      {"repeated braces", "f() {\n  a;\n}\n\ng() {\n  b;\n}\n",
       "f() {\n  a;\n}\n\nh() {\n  c;\n}\n\ng() {\n  b;\n}\n"},
      {"inserted duplicate", "x\ny\nx\ny\n", "x\ny\nx\ny\nx\ny\n"},
  };
  // Small alphabets make many equally short scripts, where the placement of
  // changes is decided.
  unsigned seed = 7;
  // A small generator with a fixed seed, so a failing case comes back on the next run. Unsigned
  // overflow wraps by definition, and the shift and mask leave a value from 0 to 32767.
  auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16 & 0x7fff; };
  for (int t = 0; t < 150; ++t) {
    std::vector<std::string> a;
    // The init clause draws the line count once, from 0 to 29. Drawing it in the condition would
    // change the bound on each pass.
    for (unsigned i = 0, n = next() % 30; i < n; ++i)
      a.push_back(std::string(1, 'a' + next() % 8) + "\n");
    std::vector<std::string> b = a;
    // One to five edits are made on the copy: 0 deletes, 1 inserts, 2 replaces. On an empty list a
    // delete or replace does nothing, which also keeps the modulo from dividing by zero.
    for (unsigned e = 0, n = 1 + next() % 5; e < n; ++e) {
      unsigned op = next() % 3;
      // Ten letters against the eight of the old text, so an edit can bring in a line the old side
      // cannot have.
      std::string line(1, 'a' + next() % 10);
      if (op == 0 && !b.empty()) {
        b.erase(b.begin() + next() % b.size());
      } else if (op == 1) {
        // The + 1 allows an insert after the last line, and into an empty list.
        b.insert(b.begin() + next() % (b.size() + 1), line + "\n");
      } else if (!b.empty()) {
        b[next() % b.size()] = line + "\n";
      }
    }
    PatchCase c{"random", "", ""};
    for (auto& line : a) c.old_text += line;
    for (auto& line : b) c.new_text += line;
    // About one case in four loses the final newline of its new side, which brings the "No newline
    // at end of file" note into the random cases.
    if (next() % 4 == 0 && !c.new_text.empty()) c.new_text.pop_back();
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(UnifiedPatch, MatchesGnuDiffHunkForHunk) {
  TempDir dir;
  for (const PatchCase& c : patch_cases()) {
    // The 4 must equal the default context of gnu_diff. The name "p" does not matter, since
    // hunks() drops the headers.
    EXPECT_EQ(hunks(unified_patch(DiffScript(c.old_text, c.new_text, 4), "p", "p")),
              gnu_diff(dir, c.old_text, c.new_text))
        << c.name << "\nold:\n"
        << c.old_text << "\nnew:\n"
        << c.new_text;
  }
}

// Changed middles between common ends of few distinct lines: how many of
// the common lines take part in the comparison moves the changes about.
std::vector<PatchCase> common_end_cases() {
  std::vector<PatchCase> cases;
  unsigned seed = 11;
  auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16 & 0x7fff; };
  auto some_lines = [&](unsigned count, unsigned letters) {
    std::string text;
    for (unsigned i = 0; i < count; ++i) text += std::string(1, 'a' + next() % letters) + "\n";
    return text;
  };
  for (int t = 0; t < 80; ++t) {
    // The four parts are drawn in separate statements to fix their order. Inside one + expression
    // the order of the calls would be unspecified, and the cases could differ between compilers.
    const std::string head = some_lines(next() % 12, 3);
    const std::string old_middle = some_lines(next() % 8, 4);
    const std::string tail = some_lines(next() % 12, 3);
    const std::string new_middle = some_lines(next() % 8, 4);
    cases.push_back({"common ends", head + old_middle + tail, head + new_middle + tail});
  }
  return cases;
}

// The context width decides both the hunks and which lines of the common
// ends take part in the comparison.
TEST(UnifiedPatch, FollowsTheCallersContextLikeGnuDiff) {
  TempDir dir;
  const auto cases = common_end_cases();
  for (size_t context : {1, 2, 7}) {
    for (const PatchCase& c : cases) {
      EXPECT_EQ(hunks(unified_patch(DiffScript(c.old_text, c.new_text, context), "p", "p")),
                gnu_diff(dir, c.old_text, c.new_text, context))
          << c.name << " with context " << context << "\nold:\n"
          << c.old_text << "\nnew:\n"
          << c.new_text;
    }
  }
  EXPECT_EQ(render_diff_detail(DiffScript(lines(1, 9), lines(1, 4) + "X\n" + lines(6, 9), 1)).diff,
            "    ...\n  4 line 4\n- 5 line 5\n+ 5 X\n  6 line 6\n    ...");
}

// A file rewritten whole with most lines moved: past its work bound the
// diff, like GNU diff, settles for the best alignment it has found, so the
// patch of the edit call is GNU diff's own, and it still applies.
class LargeRewrite : public EditPluginTest {};

TEST_F(LargeRewrite, ThePatchIsGnuDiffsAndApplies) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
  };
  const int count = 12000;
  std::string forward, reversed, scattered;
  for (int i = 0; i < count; ++i) {
    forward += "line " + std::to_string(i) + "\n";
    reversed += "line " + std::to_string(count - 1 - i) + "\n";
    // 7919 shares no factor with 12000, so i * 7919 % count hits each number once: 0, 7919, 3838
    // and so on. The old lines are thus all there, in another order, and the product stays far
    // below the int limit.
    scattered += "line " + std::to_string(i * 7919 % count) + "\n";
  }
  const Case cases[] = {
      {"reversed", forward, reversed},
      {"scattered", forward, scattered},
  };
  // A directory apart from dir_, so the files of diff and patch do not mix with the one being
  // edited.
  TempDir oracle;
  for (const Case& c : cases) {
    const std::string path = dir_.file("big.txt");
    write_file(path, c.old_text);
    const ToolReply result = edit(path, c.old_text, c.new_text);
    ASSERT_EQ(result.status, 1u) << c.name << ": " << result.text;
    EXPECT_TRUE(read_file(path) == c.new_text) << c.name;
    const std::string patch = result.details["patch"].get<std::string>();
    // Compared whole: a printed difference of two such patches would be huge.
    const std::string theirs = gnu_diff(oracle, c.old_text, c.new_text);
    EXPECT_TRUE(hunks(patch) == theirs)
        << c.name << ": " << patch.size() << " bytes of patch against GNU diff's " << theirs.size();

    write_file(oracle.file("target"), c.old_text);
    write_file(oracle.file("patch"), patch);
    // The target is named on the command line, so patch does not look for the path given in the
    // headers.
    const std::string apply =
        "patch -s '" + oracle.file("target") + "' '" + oracle.file("patch") + "'";
    ASSERT_EQ(std::system(apply.c_str()), 0) << c.name;
    EXPECT_TRUE(read_file(oracle.file("target")) == c.new_text) << c.name;
  }
}

TEST(UnifiedPatch, HeadersAndRangeForms) {
  EXPECT_EQ(unified_patch(DiffScript("a\n", "a\n", 4), "x", "x"), "");
  EXPECT_EQ(unified_patch(DiffScript("a\nb\nc\n", "a\nB\nc\n", 4), "src/a.txt", "src/a.txt"),
            "--- src/a.txt\n+++ src/a.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  // An empty side is written as 0,0, and a count of one is left out, as the next check shows with
  // "-1 +1".
  EXPECT_EQ(unified_patch(DiffScript("", "a\nb\n", 4), "/abs", "/abs"),
            "--- /abs\n+++ /abs\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(hunks(unified_patch(DiffScript("a", "b", 4), "x", "x")),
            "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n");
}

TEST(DiffDetail, RowsGapsAndNumbers) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::string diff;
    std::optional<uint64_t> first;
  };
  const Case cases[] = {
      {"unchanged", "a\nb\n", "a\nb\n", "", std::nullopt},
      {"middle of long file", lines(1, 20), lines(1, 9) + "X\n" + lines(11, 20),
       "    ...\n  6 line 6\n  7 line 7\n  8 line 8\n  9 line 9\n-10 line 10\n+10 X\n"
       " 11 line 11\n 12 line 12\n 13 line 13\n 14 line 14\n    ...",
       10},
      {"first line", "a\nb\n", "A\nb\n", "-1 a\n+1 A\n 2 b", 1},
      {"eight between", lines(1, 10), "X\n" + lines(2, 9) + "Y\n",
       "- 1 line 1\n+ 1 X\n  2 line 2\n  3 line 3\n  4 line 4\n  5 line 5\n  6 line 6\n"
       "  7 line 7\n  8 line 8\n  9 line 9\n-10 line 10\n+10 Y",
       1},
      {"nine between", lines(1, 11), "X\n" + lines(2, 10) + "Y\n",
       "- 1 line 1\n+ 1 X\n  2 line 2\n  3 line 3\n  4 line 4\n  5 line 5\n    ...\n"
       "  7 line 7\n  8 line 8\n  9 line 9\n 10 line 10\n-11 line 11\n+11 Y",
       1},
      {"delete last line", "a\nb\nc\n", "a\nb\n", " 1 a\n 2 b\n-3 c", 3},
      {"delete empty line", "a\n\nb\n", "a\nb\n", " 1 a\n-2 \n 3 b", 2},
  };
  for (const Case& c : cases) {
    DiffDetail detail = render_diff_detail(DiffScript(c.old_text, c.new_text, 4));
    EXPECT_EQ(detail.diff, c.diff) << c.name;
    EXPECT_EQ(detail.first_changed_line, c.first) << c.name;
  }
}

// The final newline leaves an empty last piece that counts too: 99 lines make 100 pieces and
// three-digit columns, 98 lines make 99 pieces and two.
TEST(DiffDetail, NumberWidthFollowsPieceCount) {
  EXPECT_TRUE(render_diff_detail(DiffScript(lines(1, 99), "x\n" + lines(2, 99), 4))
                  .diff.starts_with("-  1 "));
  EXPECT_TRUE(render_diff_detail(DiffScript(lines(1, 98), "x\n" + lines(2, 98), 4))
                  .diff.starts_with("- 1 "));
}

}  // namespace
}  // namespace qel::edit::testing
