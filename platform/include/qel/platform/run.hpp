#pragma once
// Runs a started child to its end on the calling thread: feeds its standard
// input, drains its standard output and standard error at the same time (so
// a child that writes more than a pipe holds never blocks), and waits for
// its exit under a time limit and a cancel flag.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qel/platform/process.hpp"
#include "qel/result.hpp"

namespace qel::platform {

struct RunOptions {
  // Written to the stdin pipe (when the child has one), which is ended
  // (end_input in fd.hpp) once every byte is in or the child stopped
  // reading. A child without a stdin pipe gets nothing. The bytes must stay
  // valid for the whole run.
  std::string_view input;
  // Unset: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Read at least every 100 ms; may be null. Owned by the caller.
  const std::atomic<bool>* cancel = nullptr;
  // Each stream keeps its first `*_cap` bytes; later bytes are read and
  // dropped, and `truncated` records that some came.
  size_t stdout_cap = SIZE_MAX;
  size_t stderr_cap = SIZE_MAX;
  // What happens once the child has exited while a pipe is still open
  // (a descendant holds it). false: the group and every descendant are
  // killed at once and the pipes are read for at most one more second.
  // true: they are left alone and the pipes are read until they close,
  // under the same time limit and cancel flag; they are killed when the run
  // ends.
  bool wait_for_pipes_after_exit = false;
};

struct Collected {
  std::string bytes;
  bool truncated = false;
};

enum class RunEnd {
  kExited,
  kTimedOut,   // the limit passed first; the group was killed
  kCancelled,  // the cancel flag was seen first; the group was killed
};

struct RunOutcome {
  RunEnd end = RunEnd::kExited;
  int exit_code = 0;  // set once the child exited; 128 + signal after a signal death
  // The child itself had exited before the run ended: with kTimedOut or
  // kCancelled this means only its pipes were still being waited for.
  bool child_exited = false;
  Collected out;  // standard output (empty when it was not piped)
  Collected err;  // standard error (empty when it was not piped)
  // The first failed read of either pipe, as the system's message; reading
  // stops at it and the run goes on to the child's end.
  std::optional<std::string> read_error;
};

// Runs `child` to its end. Once the child has exited its group and every
// descendant are killed, so a descendant that still holds a pipe cannot
// keep the run waiting;
// whatever the pipes still hold is read, for at most one more second (the
// time limit still applies), and then the child is closed. On every path,
// errors included, the child is closed (everything of it killed) before
// the call returns. Error: the system's message of a failed wait.
[[nodiscard]] Result<RunOutcome> run_to_exit(Child& child, const RunOptions& options);

}  // namespace qel::platform
