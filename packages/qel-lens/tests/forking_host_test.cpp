// The code lens in a host whose other thread forks all the time, each copy
// living for seconds without exec: a copy holds whatever descriptors the
// host held at its fork, and none of them may keep a check's output open
// once its command has ended.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lens_fixture.hpp"

// The C library's clone under its second name, which ThreadSanitizer does
// not take for a fork of its own to watch.
extern "C" int __clone(int (*entry)(void*), void* stack, int flags, void* argument, ...);

namespace qel::lens::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kCopyStack = 64 * 1024;

// A copy's whole life: three seconds asleep, in raw system calls only, as
// it shares the host's memory.
__attribute__((no_sanitize("address", "thread", "undefined"))) int sleep_three_seconds(void*) {
  const timespec three_seconds{3, 0};
  ::syscall(SYS_nanosleep, &three_seconds, nullptr);
  ::syscall(SYS_exit, 0);
  return 0;
}

// A thread that makes a copy of the process every 10 ms, as a fork without
// exec does: each copy takes its own copy of every descriptor the host
// holds at that moment and keeps it for three seconds. The copies share the
// host's memory instead of copying it, so that what copying it costs the
// host (page tables and copy-on-write faults, heavy under a sanitizer) does
// not blur what they hold. Each is reaped as it ends, and killed when the
// thread stops.
class ForkingThread {
 public:
  ForkingThread()
      : thread_([this] {
          while (!stop_) {
            void* stack = ::mmap(nullptr, kCopyStack, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (stack != MAP_FAILED) {
              const pid_t copy =
                  ::__clone(sleep_three_seconds, static_cast<char*>(stack) + kCopyStack,
                            CLONE_VM | SIGCHLD, nullptr);
              if (copy > 0) {
                copies_.push_back({copy, stack});
              } else {
                ::munmap(stack, kCopyStack);
              }
            }
            std::erase_if(copies_, [](const Copy& c) { return c.ended(false); });
            std::this_thread::sleep_for(10ms);
          }
          for (const Copy& copy : copies_) {
            ::kill(copy.pid, SIGKILL);
            copy.ended(true);
          }
        }) {}
  ~ForkingThread() {
    stop_ = true;
    thread_.join();
  }
  ForkingThread(const ForkingThread&) = delete;
  ForkingThread& operator=(const ForkingThread&) = delete;

 private:
  struct Copy {
    pid_t pid;
    void* stack;
    // Reaps it (waiting for it when asked to) and frees its stack.
    bool ended(bool wait) const {
      if (::waitpid(pid, nullptr, wait ? 0 : WNOHANG) == 0) return false;
      ::munmap(stack, kCopyStack);
      return true;
    }
  };
  std::atomic<bool> stop_{false};
  std::vector<Copy> copies_;
  std::thread thread_;
};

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

  ForkingThread forking;
  const std::vector<double> own = own_time_of_each_call(30);
  for (size_t i = 0; i < own.size(); ++i) {
    EXPECT_LT(own[i], 0.9) << "call " << i << " took " << own[i] << " s more than its git runs";
  }
}

}  // namespace
}  // namespace qel::lens::testing
