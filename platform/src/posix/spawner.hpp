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
  int* supervisor_go() const noexcept;  // see clone_watched

 private:
  explicit JobMemory(char* base) noexcept : base_(base) {}
  char* base_ = nullptr;
};

// Why spawn_child or clone_watched made no process that can be watched,
// with the system's error code.
struct CloneError {
  enum class Call {
    kClone,         // the clone itself failed; no process exists
    kPidfd,         // neither CLONE_PIDFD nor pidfd_open gives a pidfd; none exists
    kPidfdOfChild,  // pidfd_open of the new process failed; it was ended and reaped
    kAlreadyGone,   // the new process ended, and was reaped, before pidfd_open
  };
  Call call = Call::kClone;
  int error = 0;
  int pidfd_open_error = 0;  // with kPidfd: CLONE_PIDFD's refusal is `error`
};

struct CloneOutcome {
  bool made = false;  // a process exists that `process` watches
  long pid = 0;       // also without a pidfd, while it must still be reaped
  UniqueFd process;   // a pidfd of it
  CloneError error;
};

// The C library's clone with every signal blocked around it, so that no
// handler of the host ever runs in the new process, which keeps them all
// blocked; the raw call blocks the C library's own signals too. Adds a
// pidfd of the new process: from the clone itself (CLONE_PIDFD, Linux
// 5.2), or, where the kernel or a sandbox refuses that, from pidfd_open
// (5.3) at once after it; once refused, CLONE_PIDFD is not asked for
// again. `flags` must not hold CLONE_PIDFD or CLONE_PARENT_SETTID.
//
// A process that shares this memory (CLONE_VM) must wait on `go` (in that
// memory) before it can end: a host that reaps every child could otherwise
// reap it before pidfd_open, whose id would then name another process. A
// copy of the memory passes null and may end before pidfd_open
// (kAlreadyGone); kPidfdOfChild leaves such a copy running for the
// caller to reap by `pid`.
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
// the command's exit). `view.job` may be closed as soon as the clone is
// done, which `close_job_end` does. Error: what failed when no supervisor
// could be made, or when it ended before it could be watched.
struct SpawnOutcome {
  bool made = false;
  Spawned spawned;
  CloneError error;
};
SpawnOutcome spawn_child(ChildView& view, JobMemory& memory, UniqueFd& close_job_end);

CloneOutcome clone_watched(int (*entry)(void*), void* stack, int flags, void* argument,
                           int* child_word, int* go);

// Waits until the process that `process` (a pidfd of child `pid`) watches
// has ended, and reaps it unless the host's own SIGCHLD handling did. Where
// a wait on a pidfd is refused (a kernel before 5.4, or a sandbox, whatever
// the error) its readiness tells of the end, and the id, which no other
// process can take before the reaping, reaps it.
void wait_and_reap(const UniqueFd& process, pid_t pid) noexcept;

}  // namespace qel::platform::posix
