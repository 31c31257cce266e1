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

struct ChildFailure {
  ChildStep step = ChildStep::kNone;
  int error = 0;
};

// What the child reads: plain pointers only, so that it runs no library
// code, not even an inline accessor (the linker may pick an instrumented
// copy of one).
// The process created is the job supervisor (supervisor/protocol.hpp),
// which starts the command itself.
struct ChildView {
  NativeFd supervisor = kNoFd;  // the supervisor program's in-memory file
  char* const* supervisor_argv = nullptr;
  char* const* envp = nullptr;
  const char* working_directory = nullptr;  // null: keep the parent's
  // The descriptors that become the child's 0, 1 and 2; kNoFd keeps the
  // host's own.
  NativeFd standard_streams[3] = {kNoFd, kNoFd, kNoFd};
  NativeFd job = kNoFd;  // the supervisor's end of the job socket
  ChildFailure failure;  // written by the child when it cannot exec
};

struct LaunchPlan {
  std::string executable;  // resolved path handed to execve
  std::vector<std::string> argument_storage;
  std::vector<char*> argv;  // null-terminated, points into argument_storage
  // The supervisor's name, `executable`, then argv; made by view().
  std::vector<char*> supervisor_argv;
  std::vector<std::string> environment_storage;
  std::vector<char*> envp;  // null-terminated
  std::optional<std::string> working_directory;
  NativeFd standard_streams[3] = {kNoFd, kNoFd, kNoFd};

  // The view of this plan (it fills `supervisor_argv`); valid while the
  // plan is neither changed nor moved.
  ChildView view();
};

// Builds argv and envp from the command; refuses a NUL byte inside any text.
Result<LaunchPlan> plan_launch(const Command& command);

// The child's side, run on its own stack in the parent's memory: leads a
// group of its own (out of reach of the host's terminal), resets signals,
// sets up the streams, the job socket and the directory and execs the
// supervisor. On failure it records the step and errno in `view->failure`
// and exits with 127, which the parent never reports as an exit. Built
// without sanitizer instrumentation, whose bookkeeping would run in the
// shared memory.
extern "C" int qel_platform_child_entry(void* view) noexcept;

}  // namespace qel::platform::posix
