// The /proc probes against processes the test starts and ends itself.
#include "qel/harness/processes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/platform/process.hpp"

namespace qel::harness::testing {
namespace {

using std::chrono::milliseconds;

platform::Child start_sleeper(const std::string& program) {
  platform::Command command;
  command.program = program;
  command.args = {"30"};
  auto started = platform::start(command);
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : platform::Child();
}

TEST(Processes, SeeThisProcessAsItIs) {
  const auto stat = process_stat(::getpid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent, ::getppid());
  EXPECT_EQ(stat->group, ::getpgrp());
  EXPECT_TRUE(process_live(::getpid()));
  EXPECT_FALSE(gone_or_zombie(::getpid(), milliseconds(0)));
}

TEST(Processes, AMissingProcessIsGoneAtOnce) {
  const pid_t missing = 0x3ffffff0;  // above any pid_max
  EXPECT_FALSE(process_stat(missing));
  EXPECT_FALSE(process_live(missing));
  // Given a patience of a minute, both answer long before it: a missing
  // process is not waited for. One look over the process table can take a
  // second on a loaded machine.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(gone_or_zombie(missing, milliseconds(60000)));
  EXPECT_TRUE(left_running({{missing, missing}}, milliseconds(60000)).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(20000));
  EXPECT_TRUE(descendants_mentioning(missing, "").empty());
}

// Copies of sleep in a fresh directory, whose path marks their command
// lines. A command name may hold ") Z " itself: the fields are read after
// the last parenthesis, so such a process is still seen as sleeping.
TEST(Processes, FollowAChildFromStartToEndWhateverItsName) {
  TempDir dir("qel-processes");
  const std::string marker = dir.path().string();
  for (const char* name : {"sleep", "a) Z 1 1 (b"}) {
    const std::string program = (dir / name).string();
    std::filesystem::copy_file("/bin/sleep", program);
    platform::Child child = start_sleeper(program);
    ASSERT_TRUE(child.active()) << program;
    const pid_t pid = static_cast<pid_t>(child.id());
    const auto stat = process_stat(pid);
    ASSERT_TRUE(stat) << program;
    EXPECT_NE(stat->state, 'Z') << program;
    // Under the job's supervisor, which is this process's child.
    const auto supervisor = process_stat(stat->parent);
    ASSERT_TRUE(supervisor) << program;
    EXPECT_EQ(supervisor->parent, ::getpid()) << program;
    EXPECT_EQ(stat->group, pid) << program;  // a child starts in a group of its own
    EXPECT_TRUE(process_live(pid)) << program;
    EXPECT_EQ(processes_mentioning(marker), std::vector<pid_t>{pid}) << program;
    EXPECT_EQ(live_group_members(pid, milliseconds(0)), std::vector<pid_t>{pid}) << program;
    EXPECT_FALSE(gone_or_zombie(pid, milliseconds(30))) << program;

    child.close();  // kills the group and reaps the child
    EXPECT_TRUE(gone_or_zombie(pid)) << program;
    EXPECT_TRUE(processes_mentioning(marker).empty()) << program;
    EXPECT_TRUE(live_group_members(pid).empty()) << program;
  }
}

// A shell that runs a marked copy of sleep in the background: the shell's
// own command line names the copy too.
struct MarkedShell {
  explicit MarkedShell(const std::string& then) {
    std::filesystem::copy_file("/bin/sleep", program);
    auto started = platform::start(platform::shell_command("'" + program + "' 30 & " + then));
    EXPECT_TRUE(started) << started.error();
    if (started) child = std::move(*started);
  }
  TempDir dir{"qel-processes"};
  const std::string marker = dir.path().string();
  const std::string program = (dir / "sleep").string();
  platform::Child child;
};

std::vector<pid_t> pids_of(const std::vector<Sighting>& seen) {
  std::vector<pid_t> pids;
  for (const Sighting& one : seen) pids.push_back(one.pid);
  return pids;
}

TEST(Processes, FindTheDescendantsThatNameAProgramWithTheirGroup) {
  MarkedShell shell("wait");
  ASSERT_TRUE(shell.child.active());
  const pid_t leader = static_cast<pid_t>(shell.child.id());
  std::vector<Sighting> seen;
  for (int i = 0; i < 500 && seen.size() < 2; ++i) {
    seen = descendants_mentioning(::getpid(), shell.marker);
    if (seen.size() < 2) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(seen.size(), 2u);
  const std::vector<pid_t> pids = pids_of(seen);
  EXPECT_NE(std::find(pids.begin(), pids.end(), leader), pids.end());
  for (const Sighting& one : seen) EXPECT_EQ(one.group, leader) << one.pid;
  EXPECT_TRUE(descendants_mentioning(::getpid(), shell.marker + "-other").empty());
  EXPECT_EQ(descendants_mentioning(leader, "").size(), 1u);  // the shell's sleep
  EXPECT_EQ(left_running(seen, milliseconds(0)), pids);

  shell.child.close();
  EXPECT_TRUE(left_running(seen).empty());
  EXPECT_TRUE(descendants_mentioning(::getpid(), shell.marker).empty());
}

// The shell ends at once and its sleep is handed to the job's supervisor:
// still a descendant, and its group still shows it running.
TEST(Processes, AnOrphanIsLeftRunningInItsGroup) {
  MarkedShell shell("exit 0");
  ASSERT_TRUE(shell.child.active());
  const pid_t leader = static_cast<pid_t>(shell.child.id());
  const auto exited = shell.child.wait_for(milliseconds(5000));
  ASSERT_TRUE(exited && *exited);
  const std::vector<pid_t> orphan = processes_mentioning(shell.marker);
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_NE(orphan[0], leader);
  EXPECT_EQ(pids_of(descendants_mentioning(::getpid(), shell.marker)), orphan);
  EXPECT_EQ(left_running({{leader, leader}}, milliseconds(30)), orphan);

  shell.child.close();  // kills the group, orphan included
  EXPECT_TRUE(left_running({{leader, leader}}).empty());
  EXPECT_TRUE(processes_mentioning(shell.marker).empty());
}

TEST(Processes, AZombieCountsAsGone) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // not reaped
  const auto stat = process_stat(pid);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'Z');
  EXPECT_FALSE(process_live(pid));
  EXPECT_TRUE(gone_or_zombie(pid, milliseconds(0)));
  ::waitpid(pid, nullptr, 0);
}

TEST(Processes, ReadPidsWrittenOneALine) {
  TempDir dir("qel-processes");
  write_file(dir / "pids", "12\n345\n");
  EXPECT_EQ(read_pids(dir / "pids"), (std::vector<pid_t>{12, 345}));
  EXPECT_TRUE(read_pids(dir / "missing").empty());
}

}  // namespace
}  // namespace qel::harness::testing
