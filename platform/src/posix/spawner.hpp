#pragma once
// Creates every child, from the calling thread.
//
// The child, the job supervisor, is created sharing the parent's memory, on
// a stack of its own, and stays in that memory for the life of the job; it
// creates the command the way posix_spawn does (see child_entry.cpp). That
// costs the same whatever the host's size and thread count (a fork copies
// the page tables of every thread's stack), no program is loaded besides
// the command, and a failure before the command's exec is written straight
// into the ChildView.
//
// The supervisor holds no parent-death signal: it learns of the host's end
// from its job socket, so the thread that created it may end at any time.
// It runs this layer's code, so the module that holds the layer stays
// loaded while a job runs: a job ends at the latest when its Child does,
// which the plug-ins see to at their teardown.
#include <sys/types.h>

#include "launch_plan.hpp"
#include "qel/result.hpp"

namespace qel::platform::posix {

// The memory a job's two processes run in: the command's stack until its
// exec, the supervisor's for the life of the job, and the two words the
// creating thread waits on. It must outlive the supervisor: it goes back to the
// layer only once the supervisor has been reaped.
class JobMemory {
 public:
  JobMemory() noexcept = default;
  ~JobMemory();
  JobMemory(JobMemory&& other) noexcept;
  JobMemory& operator=(JobMemory&& other) noexcept;
  JobMemory(const JobMemory&) = delete;
  JobMemory& operator=(const JobMemory&) = delete;

  // A block kept from an earlier job, or a new one. Error: the system's
  // message.
  static Result<JobMemory> take();

  explicit operator bool() const noexcept { return base_ != nullptr; }
  char* command_stack_top() const noexcept;
  char* supervisor_stack_top() const noexcept;
  int* supervisor_pending() const noexcept;
  int* command_pending() const noexcept;

 private:
  explicit JobMemory(char* base) noexcept : base_(base) {}
  char* base_ = nullptr;
};

// Creates the supervisor, which runs qel_platform_supervisor_entry(&view)
// in `memory`. Returns its id once it has failed (then `view.failure` says
// why, it has exited, unreaped, and no command is left) or once the command
// has exec'd or failed (then `view.command_failure` says why, and the
// supervisor reports the command's exit). Error: the system's message when
// no process could be created.
Result<pid_t> spawn_child(ChildView& view, JobMemory& memory);

}  // namespace qel::platform::posix
