#include "hand_over_probe.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include "launch_plan.hpp"
#include "qel/platform/fd.hpp"
#include "spawner.hpp"
#include "supervisor/protocol.hpp"

namespace qel::platform::posix {
namespace {

enum class Answer { kUnknown, kWorks, kRefused };

std::atomic<Answer> answer{Answer::kUnknown};
std::mutex probing;

// nullopt when the probe could not be made.
std::optional<bool> probe() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  auto memory = JobMemory::take();
  if (!memory) return std::nullopt;
  // Its own copy of this memory, stack included: the block is free again
  // as soon as the call returns.
  CloneOutcome cloned = clone_watched(
      qel_platform_probe_entry, memory->command_stack_top(), SIGCHLD,
      reinterpret_cast<void*>(static_cast<std::intptr_t>(theirs.get())), nullptr, nullptr);
  theirs.reset();
  if (!cloned.made && cloned.pid == 0) return std::nullopt;
  // Its answer is on the socket before it exits. Whoever reaps it (a host
  // may ignore SIGCHLD), the pidfd tells of its end; one that ended before
  // its pidfd was opened was reaped already, and one without a pidfd is
  // waited for by its id.
  if (cloned.made) {
    pollfd ended{cloned.process.get(), POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
  } else if (cloned.error.call == CloneError::Call::kPidfdOfChild) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(cloned.pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
  }
  job::Record record{};
  const bool ran = ::recv(ours.get(), &record, sizeof record, MSG_DONTWAIT) ==
                       static_cast<ssize_t>(sizeof record) &&
                   record.kind == job::kProgramRuns;
  if (cloned.made) wait_and_reap(cloned.process, static_cast<pid_t>(cloned.pid));
  return ran;
}

}  // namespace

bool hand_over_works() {
  Answer known = answer.load(std::memory_order_acquire);
  if (known == Answer::kUnknown) {
    std::lock_guard lock(probing);
    known = answer.load(std::memory_order_acquire);
    if (known == Answer::kUnknown) {
      const std::optional<bool> found = probe();
      if (!found) return false;
      known = *found ? Answer::kWorks : Answer::kRefused;
      answer.store(known, std::memory_order_release);
    }
  }
  return known == Answer::kWorks;
}

}  // namespace qel::platform::posix
