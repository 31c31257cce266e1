/*
 * Checks the atomic file write in a scratch directory made anew for each test: what the target
 * holds afterwards, which mode it has, and that the temporary file is gone. The temporary path is
 * chosen by the caller, so tests can put a stale file, a link or a missing directory in its way.
 */
#include "qel/platform/file_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

// The labels open the error text of the step that failed, which FailuresNameTheirStep relies on.
constexpr AtomicWriteSteps kSteps{"write thing", "commit thing"};

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name together keep tests that run side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("qel-file-write-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  fs::path dir_;
};

TEST_F(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "state.json";
  const fs::path temp = dir_ / "state.json.tmp";
  std::ofstream(target) << "old";
  std::ofstream(temp) << "stale leftover";

  ASSERT_TRUE(write_file_atomically(target, temp, "new content", kSteps).ok());
  EXPECT_EQ(read(target), "new content");
  // symlink_status looks at the link itself, so even a dangling link would count as left over.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST_F(AtomicWrite, APlantedLinkIsReplacedNotFollowed) {
  const fs::path target = dir_ / "state.json";
  const fs::path temp = dir_ / "state.json.tmp";
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  // Writing through this link would overwrite the victim, and renaming it would turn the target
  // into a link.
  fs::create_symlink(victim, temp);

  ASSERT_TRUE(write_file_atomically(target, temp, "new", kSteps).ok());
  EXPECT_EQ(read(victim), "precious");
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(fs::is_symlink(target));
}

// As a number, so that a failure prints it readably.
unsigned mode_of(const fs::path& path) {
  // The mask is 07777, so set-ID and sticky bits are compared as well.
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

TEST_F(AtomicWrite, TheReplacedFileKeepsItsPermissionBits) {
  const fs::path target = dir_ / "state.json";
  const fs::path temp = dir_ / "state.json.tmp";
  // The modes are 0600, 0640, 0777 and 0400. A usual umask of 022 would cut 0777 to 0755 if the
  // mode were only passed at creation.
  for (const fs::perms mode :
       {fs::perms::owner_read | fs::perms::owner_write,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
        fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all,
        fs::perms::owner_read}) {
    fs::remove(target);
    std::ofstream(target) << "old";
    fs::permissions(target, mode);
    ASSERT_TRUE(write_file_atomically(target, temp, "new", kSteps).ok());
    EXPECT_EQ(mode_of(target), static_cast<unsigned>(mode));
    EXPECT_EQ(read(target), "new");
  }
}

TEST_F(AtomicWrite, ANewFileTakesTheUsualMode) {
  // Fixed so that the result is known: 0666 without 022 is 0644. The umask is process-wide, so it
  // is put back before an assertion can leave the test.
  const mode_t umask_was = ::umask(022);
  const fs::path target = dir_ / "fresh.json";
  const Status written = write_file_atomically(target, dir_ / "fresh.json.tmp", "new", kSteps);
  ::umask(umask_was);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST_F(AtomicWrite, FailuresNameTheirStep) {
  // A temporary file in a missing directory cannot be created.
  auto unwritable = write_file_atomically(dir_ / "t", dir_ / "missing" / "t.tmp", "x", kSteps);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error(), "write thing: No such file or directory (os error 2)");

  // A directory at the target refuses the rename; the temporary file goes.
  fs::create_directories(dir_ / "busy" / "inside");
  auto uncommitted = write_file_atomically(dir_ / "busy", dir_ / "busy.tmp", "x", kSteps);
  ASSERT_FALSE(uncommitted.ok());
  // Searching backwards from position 0 matches only at the very start of the text.
  EXPECT_EQ(uncommitted.error().rfind("commit thing: ", 0), 0u) << uncommitted.error();
  EXPECT_FALSE(fs::exists(dir_ / "busy.tmp"));
}

}  // namespace
}  // namespace qel::platform
