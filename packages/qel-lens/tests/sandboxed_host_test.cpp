// The code lens loaded by the stand-in host program (qel-harness) running
// in a sandbox that refuses what older kernels lack or some sandboxes
// forbid: its checks run where the platform layer has a way round, and
// fail with a text that names the refusal where it has none.
#include <fstream>
#include <string>
#include <vector>

#include "lens_fixture.hpp"
#include "qel/platform/testing/sandboxed_run.hpp"

namespace qel::lens::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(CodeLens, ChecksRunInASandboxOrNameWhatItRefused) {
  const fs::path repo = root_ / "repo";
  ASSERT_TRUE(one_commit_repo(repo));
  // Each git run leaves a helper behind that left its group and stopped,
  // which only the end of the run's job can end: a host whose job ends
  // cannot find it would wait on it for ever.
  {
    std::ofstream git(root_ / "bin" / "git");
    git << "#!/bin/sh\nsetsid sh -c 'kill -STOP $$' &\nexec /usr/bin/git \"$@\"\n";
  }
  fs::permissions(root_ / "bin" / "git", fs::perms::owner_all);
  struct Case {
    const char* what;
    std::vector<std::string> filters;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::string failed = "qel-harness: tool code_lens failed (call-1): unable to run git: ";
  const Case cases[] = {
      {"close_range, signalfd and CLONE_PIDFD refused",
       {"close_range", "ENOSYS", "signalfd4", "ENOSYS", "clone-pidfd", "EPERM"},
       0,
       "check=diff exit=0\n",
       ""},
      {"waitid on a pidfd refused", {"waitid-pidfd", "EPERM"}, 0, "check=diff exit=0\n", ""},
      // Host set-ups whose /proc does not number the host's processes as
      // it does: skipped where the machine refuses them.
      {"a PID namespace with the outer /proc",
       {"set-up", "pid-namespace"},
       0,
       "check=diff exit=0\n",
       ""},
      {"no /proc",
       {"set-up", "no-proc"},
       1,
       "",
       failed +
           "/proc does not show the job supervisor's own process (readlink /proc/self), without "
           "which what the command leaves behind could be neither found nor ended: No such file "
           "or directory (os error 2)\n"},
      {"no subreaper",
       {"subreaper", "EPERM"},
       1,
       "",
       failed +
           "the kernel refused to make the job supervisor a child subreaper (prctl "
           "PR_SET_CHILD_SUBREAPER), without which what the command leaves behind could escape "
           "its job: Operation not permitted (os error 1)\n"},
      {"no pidfd",
       {"clone-pidfd", "EPERM", "pidfd_open", "EPERM"},
       1,
       "",
       failed +
           "cannot watch the job supervisor: the kernel refused a pidfd of it from clone "
           "(CLONE_PIDFD): Operation not permitted (os error 1), and from pidfd_open: Operation "
           "not permitted (os error 1)\n"},
  };
  std::string refused;
  for (const Case& c : cases) {
    auto run =
        platform::testing::run_sandboxed(QEL_SANDBOXED_PATH, c.filters,
                                         {QEL_HARNESS_PATH, "call", QEL_LENS_PATH, "code_lens",
                                          R"({"cwd":")" + repo.string() + R"("})", "--text"},
                                         120s);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->end, platform::RunEnd::kExited) << c.what;
    if (run->exit_code == platform::testing::kSetUpRefused) {
      refused += run->err.bytes;
      continue;
    }
    EXPECT_EQ(run->exit_code, c.exit_code) << c.what << ": " << run->err.bytes;
    EXPECT_EQ(run->out.bytes, c.out) << c.what;
    EXPECT_EQ(run->err.bytes, c.err) << c.what;
  }
  if (!refused.empty()) GTEST_SKIP() << refused;
}

}  // namespace
}  // namespace qel::lens::testing
