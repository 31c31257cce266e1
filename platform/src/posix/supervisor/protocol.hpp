#pragma once
// What the job supervisor and the layer that starts it tell each other.
//
// The supervisor (child_entry.cpp, supervisor/job_loop.hpp, and the
// program supervisor_main.cpp it becomes for a job that lasts) uses no
// library code, so this header holds plain numbers and one plain record
// only.
//
// It holds one end of the job socket, a sequenced-packet socket pair whose
// other end only the host holds. It exits by itself once the command and
// every descendant have ended, with the command's exit code as its own;
// only when the command ends while descendants it left behind still run
// does it send a record first, kExited, over the job socket. The host sends
// nothing: end-of-file on the socket, from a shutdown or from the host's own
// end, tells the supervisor to end the job.

namespace qel::platform::posix::job {

// Where the supervisor program finds its end of the job socket; it starts
// with nothing at 0..2, and its arguments are its name, the command's
// process id and the command's exit code, -1 while the command runs.
inline constexpr int kJobFd = 3;

}  // namespace qel::platform::posix::job

namespace qel::platform::posix {

// Which step of starting a child failed, with its errno value.
enum class ChildStep : int {
  kNone,
  kProcessGroup,
  kDeathSignal,
  kStandardStreams,
  kDirectory,
  kExec,
  kSupervisor,  // the supervisor itself could not be set up
};

}  // namespace qel::platform::posix

namespace qel::platform::posix::job {

enum RecordKind : int {
  kExited = 3,  // value: the exit code, 128 + S after a death by signal S
};

struct Record {
  int kind;
  int value;
};

}  // namespace qel::platform::posix::job
