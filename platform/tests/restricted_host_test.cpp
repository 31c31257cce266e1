// Jobs on kernels and in sandboxes that refuse some of what the layer
// uses, and under the limits of processes and descriptors: each refusal
// has a way round it that keeps every guarantee, or the start fails with a
// text that names what was refused; a shortage says so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "leak_checked_test.hpp"
#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"
#include "qel/platform/testing/sandboxed_run.hpp"
#include "test_child.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually_ended;
using testing::self_command;

class RestrictedHostTest : public testing::LeakCheckedTest {
 protected:
  // The standard output of a child mode, which must exit 0.
  std::string output_of(std::vector<std::string> args) {
    RunOptions options;
    options.timeout = 60s;
    const RunOutcome outcome = run(self_command(args), options);
    EXPECT_EQ(outcome.end, RunEnd::kExited);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out.bytes << outcome.err.bytes;
    return outcome.out.bytes;
  }

  // What the "sandboxed" child mode printed: `failure` (null: everything
  // worked) after the line of ids.
  static void expect_report(const std::string& out, const char* failure, const char* what) {
    if (failure != nullptr) {
      EXPECT_EQ(out, failure) << what;
      return;
    }
    const size_t first_line = out.find('\n');
    ASSERT_NE(first_line, std::string::npos) << what << ": " << out;
    EXPECT_EQ(out.substr(first_line + 1),
              "watched\necho hi\ncode 3\nsupervisor holds\nno child left\n")
        << what;
  }
};

constexpr const char* kNoPidfd =
    "start failed: cannot watch the job supervisor: the kernel refused a pidfd of it from clone "
    "(CLONE_PIDFD): Operation not permitted (os error 1), and from pidfd_open: Operation not "
    "permitted (os error 1)\n";
constexpr const char* kNoSubreaper =
    "start failed: the kernel refused to make the job supervisor a child subreaper (prctl "
    "PR_SET_CHILD_SUBREAPER), without which what the command leaves behind could escape its "
    "job: Operation not permitted (os error 1)\n";
constexpr const char* kNoChildEnds =
    "start failed: cannot watch for the ends of the job's processes: the kernel refused both a "
    "signalfd (signalfd4) and a handler for SIGCHLD: Function not implemented (os error 38)\n";

// Under each sandbox the host starts a job that leaves descendants behind,
// keeps it past the hand-over of its watch, closes it (nothing of it may
// outlive that), talks to a job through its pipes and reads an exit code;
// or its first start fails with the text that names the refusal.
TEST_F(RestrictedHostTest, EachRefusalHasAWayRoundOrANamedError) {
  struct Case {
    const char* what;
    std::vector<std::string> filters;
    const char* failure;  // null: everything works
  };
  const Case cases[] = {
      {"close_range missing (before 5.9)", {"close_range", "ENOSYS"}, nullptr},
      {"signalfd refused", {"signalfd4", "ENOSYS"}, nullptr},
      {"CLONE_PIDFD refused", {"clone-pidfd", "EPERM"}, nullptr},
      {"CLONE_PIDFD unknown (before 5.2)", {"clone-pidfd", "EINVAL"}, nullptr},
      // A close that returned before the supervisor's end would give its
      // memory back while it still runs there, and leave it unreaped.
      {"waitid on a pidfd unknown (before 5.4)", {"waitid-pidfd", "EINVAL"}, nullptr},
      {"waitid on a pidfd refused", {"waitid-pidfd", "EPERM"}, nullptr},
      {"waitid on a pidfd answered as unknown", {"waitid-pidfd", "ENOSYS"}, nullptr},
      {"all three at once",
       {"close_range", "ENOSYS", "signalfd4", "ENOSYS", "clone-pidfd", "EPERM"},
       nullptr},
      // The hand-over to the supervisor's own program killed or trapped:
      // the job stays watched from the host's memory.
      {"memfd_create kills", {"memfd_create", "kill"}, nullptr},
      {"execveat traps", {"execveat", "trap"}, nullptr},
      {"no pidfd at all", {"clone-pidfd", "EPERM", "pidfd_open", "EPERM"}, kNoPidfd},
      {"no subreaper", {"subreaper", "EPERM"}, kNoSubreaper},
      {"neither signalfd nor handler",
       {"signalfd4", "ENOSYS", "sigchld-handler", "EPERM"},
       kNoChildEnds},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"sandboxed"};
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    const std::string out = output_of(args);
    expect_report(out, c.failure, c.what);
    if (c.failure != nullptr) continue;
    char* at = const_cast<char*>(out.c_str());
    for (long id; (id = std::strtol(at, &at, 10)) > 0;) {
      EXPECT_TRUE(eventually_ended(id)) << c.what << ": " << id;
    }
  }
}

constexpr const char* kNoProcessList =
    "start failed: /proc does not show the job supervisor's own process (readlink /proc/self), "
    "without which what the command leaves behind could be neither found nor ended: No such "
    "file or directory (os error 2)\n";

// Hosts whose /proc does not show their processes as they number them: the
// job's end finds every descendant another way, a stopped one that left the
// group included, or the start says that it cannot. Ending a job that
// waited on what it could not find would take the escapees' 30 s, or for
// ever for the stopped one. Where the machine refuses a set-up, its case is
// skipped.
TEST_F(RestrictedHostTest, EachHostSetUpEndsItsJobsOrNamesProc) {
  struct Case {
    const char* set_up;
    const char* failure;  // null: everything works
  };
  const Case cases[] = {
      {"pid-namespace", nullptr},
      {"no-proc", kNoProcessList},
  };
  std::string refused;
  for (const Case& c : cases) {
    std::vector<std::string> program = self_command({"sandboxed"}).args;
    program.insert(program.begin(), self_command({}).program);
    auto run =
        platform::testing::run_sandboxed(QEL_SANDBOXED_PATH, {"set-up", c.set_up}, program, 60s);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->end, RunEnd::kExited) << c.set_up << ": a job's end waited on its processes";
    if (run->exit_code == platform::testing::kSetUpRefused) {
      refused += run->err.bytes;
      continue;
    }
    ASSERT_EQ(run->exit_code, 0) << c.set_up << ": " << run->err.bytes;
    expect_report(run->out.bytes, c.failure, c.set_up);
  }
  if (!refused.empty()) GTEST_SKIP() << refused;
}

// No room for another process, at either of the two a start makes: the
// text names the step and the limit, where the system's text alone reads
// "Resource temporarily unavailable". (Run as root, the child holds itself
// to a real limit; otherwise the clone's failure stands in for it.)
TEST_F(RestrictedHostTest, AProcessLimitNamesTheStepAndTheLimit) {
  const std::string limit =
      "Resource temporarily unavailable (os error 11); the user's process limit (RLIMIT_NPROC) "
      "or the system's may have been reached\n";
  EXPECT_EQ(output_of({"process-limit", "supervisor"}),
            "start failed: cannot create the job supervisor's process: " + limit);
  EXPECT_EQ(output_of({"process-limit", "command"}),
            "start failed: cannot create the command's process: " + limit);
}

// Below the descriptors a start needs, it fails at one of its steps with a
// text that says how many it needs and what the limit is; at that number
// it starts.
TEST_F(RestrictedHostTest, ADescriptorShortageSaysHowManyAStartNeeds) {
  const std::string out = output_of({"descriptor-limit"});
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 7u) << out;
  for (int free_count = 0; free_count < 5; ++free_count) {
    const std::string& line = lines[static_cast<size_t>(free_count)];
    const std::string prefix = std::to_string(free_count) + ": cannot ";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_NE(line.find(": Too many open files (os error 24); a start needs 5 free file "
                        "descriptors below the process's limit of "),
              std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(", and a limit of at least 12 (RLIMIT_NOFILE)")) << line;
  }
  EXPECT_EQ(lines[5], "5: started");
  EXPECT_EQ(lines[6], "6: started");
}

// A host that holds little: the supervisor's own descriptors are what the
// limit must leave room for. Below the limit the text gives, every start
// fails with that text; from it on, every start works.
TEST_F(RestrictedHostTest, ADescriptorShortageGivesTheLimitAStartWorksFrom) {
  struct Case {
    std::vector<std::string> args;
    int works_from;
    const char* free_in_host;
  };
  const Case cases[] = {
      {{"three-pipes"}, 12, "5"},
      {{"one-pipe"}, 9, "3"},
      // The way round a refused close_range looks at no more of the
      // table at once than the limit allows.
      {{"three-pipes", "close_range", "ENOSYS"}, 12, "5"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"descriptor-floor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string out = output_of(args);
    const char* streams = c.args[0].c_str();
    const std::string need = "; a start needs " + std::string(c.free_in_host) +
                             " free file descriptors below the process's limit of ";
    const std::string limit =
        ", and a limit of at least " + std::to_string(c.works_from) + " (RLIMIT_NOFILE)";
    int lines = 0;
    for (size_t at = 0; at < out.size(); ++lines) {
      const size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end - at);
      at = end == std::string::npos ? out.size() : end + 1;
      const int limit_set = std::atoi(line.c_str());
      if (limit_set >= c.works_from) {
        EXPECT_TRUE(line.ends_with(": started")) << streams << ": " << line;
        continue;
      }
      EXPECT_NE(line.find("Too many open files (os error 24)" + need), std::string::npos)
          << streams << ": " << line;
      EXPECT_TRUE(line.ends_with(limit)) << streams << ": " << line;
    }
    EXPECT_EQ(lines, 13) << out;
  }
}

}  // namespace
}  // namespace qel::platform
