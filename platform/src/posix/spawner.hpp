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
// The supervisor holds no parent-death signal, which the end of the thread
// that created it would raise: it learns of the host's end from a pidfd of
// the host, so that thread may end at any time.
// It runs this layer's code, so the module that holds the layer stays
// loaded while a job runs: a job ends at the latest when its Child does,
// which the plug-ins see to at their teardown.
#include <sys/types.h>

#include "launch_plan.hpp"
#include "qel/platform/fd.hpp"
#include "qel/result.hpp"

namespace qel::platform::posix {

// The memory a job's two processes run in: the command's stack until its
// exec, the supervisor's for the life of the job, and the two words the
// creating thread waits on. It must outlive the supervisor: it goes back to the
// layer only once the supervisor has ended.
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

struct Spawned {
  pid_t id = 0;
  // A pidfd of the supervisor: readable once it has ended, whoever reaps
  // it (a host may ignore SIGCHLD or reap every child itself), and never
  // a process that reused its id.
  UniqueFd process;
};

// Creates the supervisor, which runs qel_platform_supervisor_entry(&view)
// in `memory`. Returns once it has failed (then `view.failure` says why, it
// has exited and no command is left) or once the command has exec'd or
// failed (then `view.command_failure` says why, and the supervisor reports
// the command's exit). Error: the system's message when no process could be
// created.
Result<Spawned> spawn_child(ChildView& view, JobMemory& memory);

// The C library's clone with every signal blocked around it, so that no
// handler of the host ever runs in the new process, which keeps them all
// blocked; the raw call blocks the C library's own signals too. The result
// of the clone, with errno set on failure.
long clone_with_signals_blocked(int (*entry)(void*), void* stack, int flags, void* argument,
                                int* parent_word, int* child_word);

}  // namespace qel::platform::posix
