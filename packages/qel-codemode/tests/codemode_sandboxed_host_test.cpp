// Code mode in the stand-in host program (qel-harness) running in a
// sandbox that refuses what older kernels lack or some sandboxes forbid, or
// in a host set-up whose /proc differs: a script runs where there is a way
// round, and the call fails with a text that names the refusal where there
// is none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "probes_fixture.hpp"
#include "qel/platform/process.hpp"
#include "qel/platform/testing/sandboxed_run.hpp"

namespace qel::codemode::testing {
namespace {

using namespace std::chrono_literals;

TEST(CodemodeSandboxedHost, ScriptsRunInASandboxOrNameWhatItRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> filters;
    int exit_code;
    std::string out;  // the start of what the script returned
    std::string err;
  };
  const std::string kRan = "2\n";
  const std::string answered = "qel-harness: tool codemode answered an error (call-1): ";
  const Case cases[] = {
      {"no close_range", {"close_range", "ENOSYS"}, 0, kRan, ""},
      {"no signalfd", {"signalfd4", "ENOSYS"}, 0, kRan, ""},
      {"neither", {"close_range", "ENOSYS", "signalfd4", "ENOSYS"}, 0, kRan, ""},
      {"no waitid on a pidfd", {"waitid-pidfd", "ENOSYS"}, 0, kRan, ""},
      {"a PID namespace with the outer /proc", {"set-up", "pid-namespace"}, 0, kRan, ""},
      {"no /proc",
       {"set-up", "no-proc"},
       1,
       "",
       answered +
           "codemode engine process unavailable: cannot start the engine server: /proc does not "
           "show the job supervisor's "
           "own process (readlink /proc/self), without which what the command leaves behind "
           "could be neither found nor ended: No such file or directory (os error 2)\n"},
      {"no CLONE_PIDFD",
       {"clone-pidfd", "EPERM"},
       1,
       "",
       answered +
           "the engine server cannot start an engine process: the kernel refused a process "
           "descriptor with a new process (clone with CLONE_PIDFD): Operation not permitted (os "
           "error 1)\n"},
      {"no subreaper",
       {"subreaper", "EPERM"},
       1,
       "",
       answered +
           "codemode engine process unavailable: cannot start the engine server: the kernel "
           "refused to make the job supervisor a child subreaper (prctl PR_SET_CHILD_SUBREAPER), "
           "without which what the command leaves behind could escape its job: Operation not "
           "permitted (os error 1)\n"},
      {"no memory files",
       {"memfd_create", "ENOSYS"},
       1,
       "",
       answered +
           "codemode engine process unavailable: cannot make the engine program's memory file: "
           "Function not implemented (os error 38)\n"},
  };
  // A host set-up the machine refuses is skipped.
  std::string refused;
  for (const Case& c : cases) {
    auto run = platform::testing::run_sandboxed(
        QEL_SANDBOXED_PATH, c.filters,
        {QEL_HARNESS_PATH, "call", QEL_CODEMODE_PATH, "codemode", R"({"code":"return 1 + 1"})",
         "--tools", QEL_EDIT_DIAGNOSTICS_PATH, "--text"},
        120s);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->end, platform::RunEnd::kExited) << c.what;
    if (run->exit_code == platform::testing::kSetUpRefused) {
      refused += run->err.bytes;
      continue;
    }
    EXPECT_EQ(run->exit_code, c.exit_code) << c.what << ": " << run->err.bytes;
    EXPECT_EQ(run->out.bytes.substr(0, c.out.size()), c.out) << c.what;
    if (c.out.empty()) EXPECT_EQ(run->out.bytes, "") << c.what;
    EXPECT_EQ(run->err.bytes, c.err) << c.what;
  }
  if (!refused.empty()) GTEST_SKIP() << refused;
}

bool descends_from_this_process(pid_t process) {
  for (pid_t up = parent_of(process); up > 1; up = parent_of(up)) {
    if (up == ::getpid()) return true;
  }
  return false;
}

// An engine process below this one, a waiting spare or a run's (a child of
// an engine server, never the server itself, which shows the spare's
// marker while it forks one): 0 while there is none.
pid_t engine_below(bool spare) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t process = std::stoi(name);
    if (runs_engine(process) && runs_engine(parent_of(process)) &&
        waiting_spare(process) == spare && descends_from_this_process(process)) {
      return process;
    }
  }
  return 0;
}

std::set<std::string> descriptors(pid_t process) {
  std::set<std::string> held;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd", error)) {
    held.insert(entry.path().filename().string());
  }
  return held;
}

// Where close_range is refused, the spare that is forked while a run's
// engine is out, when the server holds that run's descriptors besides the
// spare's own, still ends up holding its channel alone, at 0 and 1.
TEST(CodemodeSandboxedHost, WithoutCloseRangeTheSpareHoldsItsChannelAlone) {
  platform::Command host = platform::testing::sandboxed_command(
      QEL_SANDBOXED_PATH, {"close_range", "ENOSYS"},
      {QEL_HARNESS_PATH, "call", QEL_CODEMODE_PROBES_PATH, "codemode",
       R"({"code":"//probe:sleep","timeoutMs":60000})", "--tools", QEL_EDIT_DIAGNOSTICS_PATH});
  host.stdout_to = platform::OutputTo::kNullDevice;
  host.stderr_to = platform::OutputTo::kNullDevice;
  auto started = platform::start(host);
  ASSERT_TRUE(started) << started.error();
  const auto until = ProbeClock::now() + 30s;
  pid_t spare = 0;
  while ((engine_below(false) == 0 || (spare = engine_below(true)) == 0) &&
         ProbeClock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(spare, 0) << "no run and spare";
  const std::set<std::string> channel_alone = {"0", "1"};
  while (descriptors(spare) != channel_alone && ProbeClock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(descriptors(spare), channel_alone);
  started->close();
}

}  // namespace
}  // namespace qel::codemode::testing
