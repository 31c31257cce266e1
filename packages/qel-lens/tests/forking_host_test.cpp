// The code lens in a host whose other thread forks all the time, each copy
// living for seconds without exec: a copy holds whatever descriptors the
// host held at its fork, and none of them may keep a check's output open
// once its command has ended.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "lens_fixture.hpp"
#include "qel/harness/forking_thread.hpp"

namespace qel::lens::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Each diff check runs git twice (the configuration it reads, then the
// diff). A git on PATH that runs the real one records when each run began
// and ended; what a call takes beyond its runs is the layer's own time,
// about 20 ms, or a second and more when a copy held a pipe open. The
// bound leaves room for a busy machine and still catches that.
TEST_F(CodeLens, AForkingHostThreadDoesNotHoldAChecksOutput) {
  const fs::path repo = root_ / "repo";
  ASSERT_TRUE(one_commit_repo(repo, "printf 'a  \\n' > f"));
  const fs::path runs = root_ / "runs";
  {
    std::ofstream wrapper(root_ / "bin" / "git");
    // bash's own clock: no program of its own to start around each run.
    wrapper << "#!/bin/bash\nbegan=$EPOCHREALTIME\n/usr/bin/git \"$@\"\ncode=$?\n"
            << "echo \"$began $EPOCHREALTIME\" >> " << runs.string() << "\nexit $code\n";
  }
  fs::permissions(root_ / "bin" / "git", fs::perms::owner_all);

  const auto own_time_of_each_call = [&](int calls) {
    std::vector<double> seconds;
    for (int i = 0; i < calls; ++i) {
      fs::remove(runs);
      const auto began = Clock::now();
      ToolReply reply = call({{"cwd", repo.string()}});
      const std::chrono::duration<double> took = Clock::now() - began;
      EXPECT_EQ(reply.status, 1u) << reply.text;
      EXPECT_EQ(reply.content.rfind("check=diff exit=2\nf:1: trailing whitespace.", 0), 0u)
          << reply.content;
      double in_git = 0;
      std::ifstream recorded(runs);
      int recorded_runs = 0;
      for (double from, to; recorded >> from >> to; ++recorded_runs) in_git += to - from;
      EXPECT_EQ(recorded_runs, 2);
      seconds.push_back(took.count() - in_git);
    }
    return seconds;
  };

  harness::testing::ForkingThread forking;
  const std::vector<double> own = own_time_of_each_call(30);
  for (size_t i = 0; i < own.size(); ++i) {
    EXPECT_LT(own[i], 0.9) << "call " << i << " took " << own[i] << " s more than its git runs";
  }
}

}  // namespace
}  // namespace qel::lens::testing
