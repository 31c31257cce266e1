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

// What the children read: plain pointers only, so that they run no library
// code, not even an inline accessor (the linker may pick an instrumented
// copy of one).
//
// Two processes are created (see child_entry.cpp): the supervisor, the
// host's child, which creates the command before it execs the supervisor
// program (supervisor/protocol.hpp), and the command. Both run in the
// host's memory until their exec: the supervisor while the creating thread
// waits, the command while the supervisor execs and the creating thread
// waits for the command's exec.
struct ChildView {
  NativeFd supervisor = kNoFd;             // the supervisor program's in-memory file
  char* const* supervisor_argv = nullptr;  // its name, then `command_id_text`
  char* command_id_text = nullptr;         // room for the command's id in decimal
  const char* executable = nullptr;        // the command's
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_directory = nullptr;  // null: keep the parent's
  // The descriptors that become the command's 0, 1 and 2; kNoFd keeps the
  // host's own.
  NativeFd standard_streams[3] = {kNoFd, kNoFd, kNoFd};
  NativeFd job = kNoFd;           // the supervisor's end of the job socket
  void* command_stack = nullptr;  // the top of the command's stack
  pid_t supervisor_id = 0;        // written by the supervisor
  pid_t command_id = 0;           // written by the kernel as the command is made
  // Each becomes 0, with a wake-up of its futex, when its process has
  // exec'd or ended (the kernel's clear-child-tid).
  int supervisor_pending = 1;
  int command_pending = 1;
  ChildFailure failure;          // written by the supervisor when it cannot exec
  ChildFailure command_failure;  // written by the command when it cannot exec
};

struct LaunchPlan {
  std::string executable;  // resolved path handed to execve
  std::vector<std::string> argument_storage;
  std::vector<char*> argv;  // null-terminated, points into argument_storage
  std::vector<std::string> environment_storage;
  std::vector<char*> envp;  // null-terminated
  std::optional<std::string> working_directory;
  NativeFd standard_streams[3] = {kNoFd, kNoFd, kNoFd};
  // The supervisor's name, then `command_id_text`; made by view().
  char* supervisor_argv[3] = {nullptr, nullptr, nullptr};
  char command_id_text[24] = {};

  // The view of this plan; valid while the plan is neither changed nor
  // moved.
  ChildView view();
};

// Builds argv and envp from the command; refuses a NUL byte inside any text.
Result<LaunchPlan> plan_launch(const Command& command);

// The supervisor's side, run on its own stack in the parent's memory: leads
// a group of its own (out of reach of the host's terminal), resets signals,
// sets up the streams and the directory, becomes a child subreaper, creates
// the command (qel_platform_command_entry) and execs the supervisor program
// with the job socket. On failure it records the step and errno in
// `view->failure`, leaves no command behind and exits with 127, which the
// parent never reports as an exit. Built without sanitizer instrumentation,
// whose bookkeeping would run in the shared memory.
extern "C" int qel_platform_child_entry(void* view) noexcept;

}  // namespace qel::platform::posix
