#pragma once
// Child processes that never outlive their owner.
//
// A child starts inside its own process group before any of its code runs,
// under a small supervisor process of the layer's own that adopts whatever
// the child leaves behind, a descendant that left the group (setsid,
// setpgid) or forked twice included. Ending the child (close(), the
// destructor, or a time-out in run_to_exit) has the supervisor kill the
// group and then every descendant it holds until none is left; close()
// returns once that is done. When the owning process ends, however it ends,
// the supervisor sees it and does the same.
//
// Exit codes: a normal exit gives its code (0..255); a death by signal S
// gives 128 + S, as a shell shows it. They reach the host whatever it does
// with SIGCHLD (ignored, SA_NOCLDWAIT, a handler that reaps every child),
// and a fork without exec in another thread of the host never holds a wait
// or a job: the supervisor reports to the host, and watches the host
// itself. Nor does it hold the command's output open: the supervisor makes
// the pipes and hands the host only its own ends. Such a fork does copy
// those, and a copy of a standard-input pipe's end keeps the command's input
// open until the copy closes it; a stream socket as the input
// (StdinFrom::kStreamSocket), ended with end_input(), ends it all the same.
//
// A job that lasts past its first 50 ms is watched from a small program of
// the layer's own, exec'd from memory, so that whatever kills every process
// sharing the host's memory does not end the watch. The first start finds
// out once, with a throw-away child, whether the host allows that exec (a
// sandbox may kill on memfd_create or execveat); where it does not, every
// watch stays in the host's memory.
//
// Threads: start() and close() hold off pthread_cancel of the calling
// thread until they return.
//
// Errors: a program that cannot be found or run, or a working directory that
// cannot be entered, comes back from start() as the system's error alone,
// e.g. "No such file or directory (os error 2)", for the caller to put after its own
// step name; it is never a child exiting with 127. Every other failure
// names its step, and a shortage of descriptors or processes says so, e.g.
// "cannot create the job supervisor's process: Resource temporarily
// unavailable (os error 11); the user's process limit (RLIMIT_NPROC) or
// the system's may have been reached". What the layer needs of the kernel,
// and what it does where a sandbox refuses it: platform/README.md.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/platform/fd.hpp"
#include "qel/result.hpp"

namespace qel::platform {

enum class StdinFrom {
  kNullDevice,  // reads see end of input at once
  kPipe,        // Child::stdin_pipe() is the write end
  kInherit,     // the host's own standard input
  // A local socket pair keeping message boundaries (SOCK_SEQPACKET, see
  // fd_passing.hpp): the child reads and writes its standard input, and
  // Child::stdin_pipe() is the other end, for both ways.
  kSocket,
  // A local stream socket, which the child reads as it would a pipe;
  // Child::stdin_pipe() is the write end. end_input() on it ends the
  // child's input at once, whatever copies of it a fork in another thread
  // holds, which closing a pipe's end cannot: for a caller that waits on
  // the child to end once its input has.
  kStreamSocket,
};

enum class OutputTo {
  kPipe,  // Child::stdout_pipe() / stderr_pipe() is the read end
  kNullDevice,
  kInherit,  // the host's own standard output or error
};

struct Command {
  // A name without '/' is searched for on the PATH of the child's
  // environment (the system default path when it has none); a name with '/'
  // is used as it is, relative to the working directory.
  std::string program;
  std::vector<std::string> args;  // after the program name, which is argv[0]
  // Unset: the host process's current directory.
  std::optional<std::string> working_directory;
  // The child's environment is the host's (or empty when
  // `clear_environment`), then every change in order: a value sets the
  // variable, nullopt removes it.
  bool clear_environment = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_changes;
  StdinFrom stdin_from = StdinFrom::kNullDevice;
  OutputTo stdout_to = OutputTo::kPipe;
  OutputTo stderr_to = OutputTo::kPipe;
};

// The command `/bin/sh -c <command_line>`, for the callers whose job is a
// shell command line. Never build one from outside input by concatenation.
Command shell_command(std::string command_line);

struct RunOptions;
struct RunOutcome;

// One started child. Move-only; the owner uses it from one thread at a time
// (the pipe ends, once taken, belong to whoever took them).
class Child {
 public:
  Child() noexcept;
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether this object holds a child that close() has not ended yet.
  bool active() const noexcept;
  // The command's process id (and process group id); 0 for an empty object.
  std::int64_t id() const noexcept;

  // The parent's ends of the pipes that the command asked for; empty when
  // the stream was not piped or the end was taken. Taking an end moves it
  // out, e.g. to a reader thread; closing the stdin end tells the child
  // that its input is over (end_input() tells it also past a fork's copy of
  // a stream socket). Writes through platform::write_all never raise
  // SIGPIPE.
  UniqueFd& stdin_pipe() noexcept { return stdin_pipe_; }
  UniqueFd& stdout_pipe() noexcept { return stdout_pipe_; }
  UniqueFd& stderr_pipe() noexcept { return stderr_pipe_; }

  // Waits at most `limit` for the child's exit (zero: one check). nullopt:
  // still running. Once the exit is seen every later call returns the same
  // code at once. Its group and descendants are not killed here: close()
  // does that. Error: the system's message of the failing wait.
  [[nodiscard]] Result<std::optional<int>> wait_for(std::chrono::milliseconds limit);
  // Waits without a limit.
  [[nodiscard]] Result<int> wait();

  // Kills the whole group and every descendant (whether the child exited or
  // not), closes the pipe ends still held, waits for the supervisor's end
  // (reaping it unless the host's own SIGCHLD handling did) and frees
  // everything. Never fails and never blocks longer than the system takes
  // to end the killed processes; later calls do nothing.
  void close() noexcept;

  struct State;  // the platform's own record

 private:
  friend Result<Child> start(const Command& command);
  friend Result<RunOutcome> run_to_exit(Child& child, const RunOptions& options);
  std::unique_ptr<State> state_;
  UniqueFd stdin_pipe_;
  UniqueFd stdout_pipe_;
  UniqueFd stderr_pipe_;
};

// The absolute path of the program this process runs (what a child of the
// same program is started from). Error: the system's message.
[[nodiscard]] Result<std::string> current_executable();

// The file that start() would exec for `program` when the child keeps the
// host's PATH (the system default path when the host has none), made
// absolute against the host's current directory. Error: as for start().
[[nodiscard]] Result<std::string> find_on_host_path(const std::string& program);

// Starts the command. On success the child runs in its own new process
// group; on failure nothing is left behind (no process, no descriptor).
[[nodiscard]] Result<Child> start(const Command& command);

}  // namespace qel::platform
