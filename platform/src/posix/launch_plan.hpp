#pragma once
// Everything the new child needs, prepared by the parent beforehand. The
// child shares the parent's memory until it execs (see spawner.hpp), so it
// allocates nothing, calls no library function but raw system calls, reads
// only this plan and writes only its `failure`.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "qel/platform/fd.hpp"
#include "qel/platform/process.hpp"
#include "qel/result.hpp"
#include "supervisor/protocol.hpp"

namespace qel::platform::posix {

// What the supervisor waits for first (see clone_watched in spawner.hpp):
// kGo once the host holds its pidfd, kGiveUp when none could be had (it
// then ends at once, holding nothing).
enum GoWord : int { kWaitForPidfd = 0, kGo = 1, kGiveUp = 2 };

struct ChildFailure {
  ChildStep step = ChildStep::kNone;
  int error = 0;
  // A second refusal behind the first, where the step had a way round it
  // that failed too (closing descriptors: /proc/self/fd's); 0 when none.
  int fallback_error = 0;
};

// What the children read: plain pointers only, so that they run no library
// code, not even an inline accessor (the linker may pick an instrumented
// copy of one).
//
// Two processes are made (see child_entry.cpp), both in the host's memory:
// the supervisor, the host's child, which stays there for the life of the
// job, and the command, the supervisor's child, until its exec. The
// creating thread waits until the supervisor has let go of the view and
// the command has exec'd, or either has failed.
struct ChildView {
  const char* executable = nullptr;  // the command's
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_directory = nullptr;  // null: keep the parent's
  // What the supervisor makes the command's 0, 1 and 2.
  StreamKind streams[3] = {StreamKind::kInherit, StreamKind::kInherit, StreamKind::kInherit};
  NativeFd job = kNoFd;  // the supervisor's end of the job socket
  // The host's descriptor that `executable` names (/proc/self/fd/N, as a
  // MemoryProgram's path does), which the supervisor keeps for the exec.
  NativeFd program_fd = kNoFd;
  void* command_stack = nullptr;  // the top of the command's stack
  // Each is set to 0, with a wake-up of its futex: the supervisor's once it
  // holds nothing of the host's but its memory, by itself, or at its end, by
  // the kernel; the command's at its exec or end, by the kernel. They lie in
  // the job's own memory, which outlives both processes.
  int* supervisor_pending = nullptr;
  int* command_pending = nullptr;
  int* go = nullptr;  // what the supervisor waits for first (GoWord, spawner.hpp)
  pid_t host_id = 0;  // the host process, which the supervisor watches
  // Whether the supervisor of a job that lasts moves into a program of its
  // own (see hand_over_probe.hpp).
  bool hand_over = false;
  pid_t supervisor_id = 0;       // written by the supervisor
  pid_t command_id = 0;          // written by the kernel as the command is made
  ChildFailure failure;          // written by the supervisor when it cannot go on
  ChildFailure command_failure;  // written by the command when it cannot exec
};

struct LaunchPlan {
  std::string executable;  // resolved path handed to execve
  std::vector<std::string> argument_storage;
  std::vector<char*> argv;  // null-terminated, points into argument_storage
  std::vector<std::string> environment_storage;
  std::vector<char*> envp;  // null-terminated
  std::optional<std::string> working_directory;
  StreamKind streams[3] = {StreamKind::kInherit, StreamKind::kInherit, StreamKind::kInherit};
  NativeFd program_fd = kNoFd;

  // The view of this plan; valid while the plan is neither changed nor
  // moved.
  ChildView view();
};

// Builds argv, envp and the streams from the command; refuses a NUL byte
// inside any text.
Result<LaunchPlan> plan_launch(const Command& command);

// The supervisor's side, run on its own stack in the parent's memory: leads
// a group of its own (out of reach of the host's terminal), resets signals,
// closes its copies of the host's descriptors, makes the command's streams
// and sends the host's ends (job::kStreams), sets up the directory, becomes
// a child subreaper, creates the command (qel_platform_command_entry), keeps
// only the job socket and a pidfd of the host, and
// watches the job until it is over (supervisor/job_loop.hpp). When it
// cannot get as far as the command's exec it records the step and errno in
// `view->failure`, leaves no command behind and exits with 127, which the
// parent never reports as an exit. Built without sanitizer instrumentation,
// whose bookkeeping would run in the shared memory.
extern "C" int qel_platform_supervisor_entry(void* view) noexcept;

// The throw-away child of hand_over_probe.cpp, made like a fork (in a copy
// of the parent's memory): execs the supervisor program, asking only
// whether it runs, with `socket` (the descriptor's number) as its job
// socket; exits with 1 when that cannot be done.
extern "C" int qel_platform_probe_entry(void* socket) noexcept;

}  // namespace qel::platform::posix
