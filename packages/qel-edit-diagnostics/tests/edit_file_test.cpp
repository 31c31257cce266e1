// Reading and writing real files: mark, newline style, links, permissions,
// the staging file and the re-read check.
#include "edit_file.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "edit_fixture.hpp"
#include "edit_tool.hpp"

namespace qel::edit::testing {
namespace {

// The first "\n" decides the style, by whether a "\r" stands right before it. A lone "\r" does not
// count, so "a\rb\r\n" is CRLF, and text without a newline falls back to "\n".
TEST(EditNewlines, DetectNormaliseRestore) {
  EXPECT_EQ(detect_newline_style(""), "\n");
  EXPECT_EQ(detect_newline_style("a\r\nb\n"), "\r\n");
  EXPECT_EQ(detect_newline_style("a\nb\r\n"), "\n");
  EXPECT_EQ(detect_newline_style("a\rb\r\n"), "\r\n");
  // A "\r\n" pair becomes one newline and a lone "\r" becomes one as well, so the closing "\r\r\n"
  // yields two.
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n\r\r\n"), "a\nb\nc\n\n\n");
  EXPECT_EQ(restore_newlines("a\nb\n", "\r\n"), "a\r\nb\r\n");
  EXPECT_EQ(restore_newlines("a\nb\n", "\n"), "a\nb\n");
}

// The 16 bytes are read as one number with the lowest byte first, then printed from the top:
// bytes[15] gives the leading "ab" and bytes[0] the closing "01".
TEST(EditStagingName, LittleEndianHexInTheParent) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 0x01;
  bytes[15] = 0xab;
  EXPECT_EQ(staging_file_name("a.txt", bytes),
            ".a.txt.qel-edit-ab000000000000000000000000000001.tmp");
  EXPECT_EQ(join_in_parent("/d", "x"), "/d/x");
  // The root already ends in a slash, so a second one must not be added.
  EXPECT_EQ(join_in_parent("/", "x"), "/x");
}

class EditFileTest : public EditPluginTest {};

TEST_F(EditFileTest, ByteOrderMarkAndNewlineStyleSurvive) {
  struct Case {
    const char* name;
    std::string before;
    std::string old_text;
    std::string new_text;
    std::string after;
  };
  // File and edit texts are matched with newlines normalised, so the old text "b\r\nc" finds
  // "b\nc". The whole file is then written in the style of its first newline, which also changes
  // lines the edit did not touch. When adding a case, do not put a letter from a to f or a digit
  // right after \xBF: it would be read as part of the escape.
  const Case cases[] = {
      {"mark kept", "\xEF\xBB\xBFone\ntwo\n", "two", "2", "\xEF\xBB\xBFone\n2\n"},
      {"no mark added", "one\ntwo\n", "one", "1", "1\ntwo\n"},
      {"crlf everywhere", "a\r\nb\nc\rd\r\n", "b\r\nc", "B\nX\nC", "a\r\nB\r\nX\r\nC\r\nd\r\n"},
      {"lf wins when first", "a\nb\r\nc\n", "b", "B", "a\nB\nc\n"},
      {"no newline gets lf", "abc", "b", "x\ny", "ax\nyc"},
      {"mark and crlf", "\xEF\xBB\xBFk\r\nv\r\n", "v", "w", "\xEF\xBB\xBFk\r\nw\r\n"},
  };
  for (const Case& c : cases) {
    write_file(dir_.file("f.txt"), c.before);
    auto result = edit("f.txt", c.old_text, c.new_text);
    ASSERT_EQ(result.status, 1u) << c.name << ": " << result.text;
    EXPECT_EQ(read_file(dir_.file("f.txt")), c.after) << c.name;
  }
}

// The output is written in chunks; line ends restored across their seams.
TEST_F(EditFileTest, LargeCrlfFileIsWrittenBackWhole) {
  std::string before;
  std::string after;
  for (int i = 0; i < 40000; ++i) {
    const std::string line = "line " + std::to_string(i);
    before += line + "\r\n";
    // The new text is sent with plain newlines, yet its inner line end must come back as "\r\n"
    // too.
    after += (i == 20000 ? std::string("changed\r\nin two") : line) + "\r\n";
  }
  // The two rounds take the two ways of writing: a file with one name is replaced through a
  // staging file, a hard-linked one is overwritten in place.
  for (bool hard_linked : {false, true}) {
    write_file(dir_.file("big.txt"), before);
    if (hard_linked) std::filesystem::create_hard_link(dir_.file("big.txt"), dir_.file("link.txt"));
    auto result = edit("big.txt", "line 20000\n", "changed\nin two\n");
    ASSERT_EQ(result.status, 1u) << result.text;
    EXPECT_TRUE(read_file(dir_.file("big.txt")) == after) << hard_linked;
    // In the first round there is no link; remove() then just returns false.
    std::filesystem::remove(dir_.file("link.txt"));
  }
}

// Read errors repeat the path as the caller gave it, whereas the write errors tested further down
// name the resolved path. The text "ok" does occur in the bad file, so it is the decoding that
// fails and not the search.
TEST_F(EditFileTest, ReadFailuresNameThePathAsSent) {
  write_file(dir_.file("bad.txt"), "ok \xff\xfe here\n");
  auto invalid = edit("bad.txt", "ok", "no");
  EXPECT_EQ(invalid.status, 2u);
  EXPECT_EQ(invalid.text, "Could not read file: bad.txt. stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(dir_.file("bad.txt")), "ok \xff\xfe here\n");
  auto missing = edit("missing.txt", "a", "b");
  EXPECT_EQ(missing.text,
            "Could not read file: missing.txt. No such file or directory (os error 2)");
}

// Reading succeeds here, so the error comes from the search for the old text and not from the read
// step.
TEST_F(EditFileTest, EmptyFileReadsAsEmptyText) {
  write_file(dir_.file("empty.txt"), "");
  auto result = edit("empty.txt", "x", "y");
  EXPECT_EQ(result.status, 2u);
  EXPECT_TRUE(result.text.starts_with("error: edits[0].oldText not found in empty.txt"))
      << result.text;
}

TEST_F(EditFileTest, SymlinkStaysALinkAndItsTargetIsWritten) {
  write_file(dir_.file("target.txt"), "value = 1\n");
  // The link holds a relative target, which is resolved from the directory of the link.
  std::filesystem::create_symlink("target.txt", dir_.file("link.txt"));
  auto result = edit("link.txt", "1", "2");
  ASSERT_EQ(result.status, 1u) << result.text;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("link.txt")));
  EXPECT_EQ(read_file(dir_.file("target.txt")), "value = 2\n");
  EXPECT_EQ(result.content, "Successfully replaced 1 block(s) in link.txt.");
}

TEST_F(EditFileTest, HardLinkedFileIsWrittenInPlace) {
  write_file(dir_.file("first.txt"), "shared text\n");
  std::filesystem::create_hard_link(dir_.file("first.txt"), dir_.file("second.txt"));
  struct stat before {};
  ASSERT_EQ(stat(dir_.file("first.txt").c_str(), &before), 0);
  auto result = edit("first.txt", "shared", "common");
  ASSERT_EQ(result.status, 1u) << result.text;
  struct stat after {};
  ASSERT_EQ(stat(dir_.file("first.txt").c_str(), &after), 0);
  // Renaming a new file over first.txt would change its inode and leave second.txt with the old
  // text. The same inode, plus the new text under the other name, shows the write went into the
  // shared file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(dir_.file("second.txt")), "common text\n");
}

// A plain open of a fifo without a writer can block, and /dev/zero has no end, so both must be
// turned down before any content is read. The link "zero" shows that the type of the target
// counts, not that of the link.
TEST_F(EditFileTest, OnlyRegularFilesWithinTheLimitAreRead) {
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_.file("sub"));
  std::filesystem::create_symlink("/dev/zero", dir_.file("zero"));
  {
    // Sparse: the size is past the limit, the disk holds nothing.
    std::ofstream(dir_.file("big.txt"));
    // One byte past the limit, the smallest size that must be refused. resize_file needs an
    // existing file, hence the empty one created just before.
    std::filesystem::resize_file(dir_.file("big.txt"), kMaxEditFileBytes + 1);
  }
  const std::pair<const char*, const char*> cases[] = {
      {"fifo", "Could not read file: fifo. not a regular file"},
      {"/dev/zero", "Could not read file: /dev/zero. not a regular file"},
      {"zero", "Could not read file: zero. not a regular file"},
      {"sub", "Could not read file: sub. Is a directory (os error 21)"},
      {"big.txt",
       "Could not read file: big.txt. file is larger than the edit tool's limit of 268435456 "
       "bytes"},
  };
  for (const auto& [path, message] : cases) {
    auto result = edit(path, "a", "b");
    EXPECT_EQ(result.status, 2u) << path;
    EXPECT_EQ(result.text, message) << path;
  }
}

TEST_F(EditFileTest, PathWithANulByteIsRefused) {
  write_file(dir_.file("f.txt"), "a\n");
  // The length is given because the constructor would otherwise stop at the NUL: 5 characters, the
  // NUL and 4 more make 10. System calls stop there as well and would reach the existing f.txt,
  // which is why its content is checked afterwards.
  const std::string path("f.txt\0.bak", 10);
  auto result = edit(path, "a", "b");
  EXPECT_EQ(result.status, 2u);
  EXPECT_EQ(result.text, "Could not read file: " + path + ". the path contains a NUL byte");
  EXPECT_EQ(read_file(dir_.file("f.txt")), "a\n");
}

// A tmpfs of 64 KiB (16 pages) mounted for one test; tests that need it are
// skipped where mounting is not allowed.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::string path) : path_(std::move(path)) {
    std::filesystem::create_directory(path_);
    // A refused mount is not an error here: the flag stays false, the test asks mounted() and
    // skips, and the destructor leaves the directory alone.
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallTmpfs() {
    // Detaching works even while something in the mount is still open. The object is local to the
    // test, so the mount goes before the fixture's own directory does.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(EditFileTest, FullDiskLeavesTheTargetAsItWas) {
  SmallTmpfs disk(dir_.file("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  // 5 pages for the target, 10 for the filler, 1 free; the edit needs 2 more.
  const std::string original = std::string(20000, 'a') + "\n";
  write_file(disk.file("filler"), std::string(40000, 'f'));
  // Both ways of writing must fail. The result is 28001 bytes, or 7 pages: in place it lacks one
  // page beyond the free one, and a staging file would need all 7 while the old target still holds
  // its 5.
  for (bool hard_linked : {true, false}) {
    write_file(disk.file("t.txt"), original);
    if (hard_linked) std::filesystem::create_hard_link(disk.file("t.txt"), disk.file("link.txt"));
    char canonical[PATH_MAX];
    ASSERT_NE(realpath(disk.file("t.txt").c_str(), canonical), nullptr);
    // The only newline is the last byte, so the old text matches once and the file grows at its
    // end.
    auto result = edit("disk/t.txt", "\n", std::string(8000, 'b') + "\n");
    EXPECT_EQ(result.status, 2u) << hard_linked;
    EXPECT_EQ(result.text, "Could not write file: " + std::string(canonical) +
                               ". No space left on device (os error 28)")
        << hard_linked;
    EXPECT_TRUE(read_file(disk.file("t.txt")) == original) << hard_linked;
    if (hard_linked) {
      EXPECT_TRUE(read_file(disk.file("link.txt")) == original);
    }
    // Removed before the count, so that the filler and the target are the two entries expected in
    // either round. It also leaves the target with a single name for the second round.
    std::filesystem::remove(disk.file("link.txt"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("disk")),
                            std::filesystem::directory_iterator()),
              2)
        << "no staging file left";
  }
}

// Renaming over a file needs write permission on its directory, not on the file, so a staged
// replacement could get past mode 0444. The test pins that the target's own permission is
// respected and that no staging file stays behind.
TEST_F(EditFileTest, ReadOnlyFileIsNotReplaced) {
  write_file(dir_.file("ro.txt"), "frozen\n");
  chmod(dir_.file("ro.txt").c_str(), 0444);
  auto result = edit("ro.txt", "frozen", "thawed");
  EXPECT_EQ(result.status, 2u);
  char canonical[PATH_MAX];
  ASSERT_NE(realpath(dir_.file("ro.txt").c_str(), canonical), nullptr);
  EXPECT_EQ(result.text, "Could not write file: " + std::string(canonical) +
                             ". Permission denied (os error 13)");
  EXPECT_EQ(read_file(dir_.file("ro.txt")), "frozen\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// The second call can find "v2" only if it works on what the first one wrote, and it reaches the
// file under another spelling of the path.
TEST_F(EditFileTest, SecondCallSeesTheFirstCallsResult) {
  write_file(dir_.file("s.txt"), "v1\n");
  ASSERT_EQ(edit("s.txt", "v1", "v2").status, 1u);
  ASSERT_EQ(edit("./s.txt", "v2", "v3").status, 1u);
  EXPECT_EQ(read_file(dir_.file("s.txt")), "v3\n");
}

// The write step run in-process, where the test seams reach it.
class StagedWriteTest : public ::testing::Test {
 protected:
  // The hooks are set through free functions and outlive a test object. Clearing them here also
  // covers a test that stops at a failed ASSERT.
  void TearDown() override {
    set_before_recheck_hook_for_tests(nullptr);
    set_random_source_for_tests(nullptr);
  }
  // Calls the handler directly with a single edit. The nested braces make "edits" a list holding
  // one object.
  sdk::ToolOutcome run(const std::string& old_text, const std::string& new_text) {
    return edit_tool_handler(
        {{"path", path_}, {"edits", {{{"oldText", old_text}, {"newText", new_text}}}}});
  }
  // Counts whatever is in the directory, so a staging file left behind shows up as one entry too
  // many.
  size_t entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()),
                                             std::filesystem::directory_iterator()));
  }
  // The target must exist when this is called, since realpath returns null for a missing path and
  // no string can be built from that.
  std::string canonical() const {
    char buffer[PATH_MAX];
    return realpath(path_.c_str(), buffer);
  }

  TempDir dir_;
  // Built from dir_, so it has to stay declared after it: members are initialised in order of
  // declaration.
  std::string path_ = dir_.file("t.txt");
};

// Globals, because the hook lambda captures nothing and still has to hand its findings to the
// test.
std::string staged_seen;
mode_t staged_mode = 0;

TEST_F(StagedWriteTest, StagingFileIsPrivateUntilItTakesTheTargetsBits) {
  write_file(path_, "secret = 1\n");
  chmod(path_.c_str(), 0640);
  // The hook runs when the content is staged but the target is not yet replaced, the one moment at
  // which the private mode can be seen.
  set_before_recheck_hook_for_tests([](const std::string&, const std::string& staging) {
    struct stat info {};
    stat(staging.c_str(), &info);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    staged_mode = info.st_mode & 07777;
    staged_seen = staging;
  });
  auto outcome = run("1", "2");
  ASSERT_TRUE(outcome.done) << outcome.text;
  EXPECT_EQ(staged_mode, 0600u);
  EXPECT_NE(staged_seen.find("/.t.txt.qel-edit-"), std::string::npos);
  EXPECT_TRUE(staged_seen.ends_with(".tmp"));
  struct stat final_info {};
  ASSERT_EQ(stat(path_.c_str(), &final_info), 0);
  EXPECT_EQ(final_info.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(path_), "secret = 2\n");
  EXPECT_EQ(entries(), 1u);
}

std::string decoy_moved_to;

// The hook moves the staging file away and puts a decoy under its name. Bits set through the open
// descriptor follow the moved file, which ends with 0640. Set by name, they would land on the
// decoy.
TEST_F(StagedWriteTest, PermissionBitsGoToTheStagingFileThroughItsDescriptor) {
  write_file(path_, "secret = 1\n");
  chmod(path_.c_str(), 0640);
  decoy_moved_to = dir_.file("moved.tmp");
  // Something else takes the staging name after the content was written.
  set_before_recheck_hook_for_tests([](const std::string&, const std::string& staging) {
    std::filesystem::rename(staging, decoy_moved_to);
    write_file(staging, "decoy\n");
    chmod(staging.c_str(), 0600);
  });
  ASSERT_TRUE(run("1", "2").done);
  struct stat moved {};
  ASSERT_EQ(stat(decoy_moved_to.c_str(), &moved), 0);
  EXPECT_EQ(moved.st_mode & 07777, 0640u) << "the staging file took the bits";
  struct stat decoy {};
  // The final rename goes by name, so the decoy is what now stands at path_.
  ASSERT_EQ(stat(path_.c_str(), &decoy), 0);
  EXPECT_EQ(decoy.st_mode & 07777, 0600u) << "what took its name was not touched";
}

// A write that fails after the space was reserved: the file-size limit cuts
// the in-place write short, and the bytes that were read go back.
TEST_F(StagedWriteTest, FailedInPlaceWritePutsTheReadBytesBack) {
  const std::string original = std::string(10000, 'a') + "\n";
  write_file(path_, original);
  std::filesystem::create_hard_link(path_, dir_.file("other.txt"));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with error 27 instead.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // The limit lies between the two sizes: the result of 20001 bytes does not fit, but the 10001
  // original bytes can still be put back. Only the soft limit is lowered, so it can be raised
  // again without privileges.
  limited.rlim_cur = 15000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto outcome = run("\n", std::string(10000, 'b') + "\n");
  // Restored before any check, so the test's own output and later tests do not run under the
  // limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.text,
            "Could not write file: " + canonical() + ". File too large (os error 27)");
  EXPECT_TRUE(read_file(path_) == original);
  EXPECT_TRUE(read_file(dir_.file("other.txt")) == original);
}

TEST_F(StagedWriteTest, RandomSourceFailureEndsTheWrite) {
  write_file(path_, "a\n");
  set_random_source_for_tests([](std::array<uint8_t, 16>&) -> Status { return fail("drained"); });
  auto outcome = run("a", "b");
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.text,
            "Could not write file: " + canonical() + ". staging filename randomness: drained");
  EXPECT_EQ(read_file(path_), "a\n");
}

TEST_F(StagedWriteTest, TakenNamesMoveOnAndAllTakenFails) {
  write_file(path_, "a\n");
  // Static so that the lambdas can count without a capture. It is set to 0 again on the next line
  // because a repeated run in the same process would keep the old count.
  static int draws = 0;
  draws = 0;
  set_random_source_for_tests([](std::array<uint8_t, 16>& out) -> Status {
    out.fill(0);
    // The first draw gives the name of the leftover file created below, later draws a free one, so
    // two draws are expected.
    out[0] = static_cast<uint8_t>(draws++ == 0 ? 0 : 1);
    return ok_status();
  });
  std::array<uint8_t, 16> zero{};
  write_file(dir_.file(staging_file_name("t.txt", zero)), "leftover");
  ASSERT_TRUE(run("a", "b").done);
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(read_file(path_), "b\n");

  // Now each draw gives the taken name. The leftover from the first part is still there, so the
  // write has to give up after its 128 attempts.
  set_random_source_for_tests([](std::array<uint8_t, 16>& out) -> Status {
    out.fill(0);
    ++draws;
    return ok_status();
  });
  draws = 0;
  auto outcome = run("b", "c");
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(draws, 128);
  EXPECT_EQ(outcome.text,
            "Could not write file: " + canonical() +
                ". could not create an exclusive edit staging file after 128 attempts");
  EXPECT_EQ(read_file(path_), "b\n");
}

TEST_F(StagedWriteTest, ChangedTargetIsLeftAsTheOtherWriterLeftIt) {
  for (bool hard_linked : {false, true}) {
    write_file(path_, "base\n");
    if (hard_linked) std::filesystem::create_hard_link(path_, dir_.file("other.txt"));
    // Stands in for another program that writes between the read and the re-check. The edit must
    // then give way in both ways of writing and keep the other text.
    set_before_recheck_hook_for_tests([](const std::string& target, const std::string&) {
      write_file(target, "someone else\n");
    });
    auto outcome = run("base", "mine");
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.text, "error: file changed after it was read: " + canonical() +
                                "; read it again, then retry edit");
    EXPECT_EQ(read_file(path_), "someone else\n");
    EXPECT_EQ(entries(), hard_linked ? 2u : 1u) << "staging file removed";
    std::filesystem::remove(dir_.file("other.txt"));
  }
}

}  // namespace
}  // namespace qel::edit::testing

namespace qel::edit::testing {
namespace {

// Each call reads, edits and writes the whole file, so calls that overlapped would lose each
// other's lines or fail the re-read check. Half of the threads use another spelling of the path,
// so taking turns must depend on the file and not on the string sent.
TEST(EditFileLocking, ConcurrentCallsOnOneFileThroughDifferentPathsAllLand) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 16; ++i) text += "line" + std::to_string(i) + ";\n";
  write_file(dir.file("c.txt"), text);
  // Must exist, or "sub/../c.txt" would not resolve.
  std::filesystem::create_directory(dir.file("sub"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      const std::string path = i % 2 ? dir.file("c.txt") : dir.file("sub/../c.txt");
      auto outcome = edit_tool_handler({{"path", path},
                                        {"edits",
                                         {{{"oldText", "line" + std::to_string(i) + ";"},
                                           {"newText", "done" + std::to_string(i) + ";"}}}}});
      if (!outcome.done) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += "done" + std::to_string(i) + ";\n";
  EXPECT_EQ(read_file(dir.file("c.txt")), expected);
}

}  // namespace
}  // namespace qel::edit::testing
