#pragma once
// What the job supervisor and the layer that starts it tell each other.
//
// The supervisor is a program of its own (supervisor_main.cpp) with no C
// library, so this header holds plain numbers and one plain record only.
//
// It starts with the child's standard streams at 0..2 and its end of the
// job socket (a sequenced-packet socket pair whose other end only the host
// holds) at kJobFd. Its arguments: its own name, the file to exec, then the
// child's argv. Its environment and working directory are the child's.
//
// Over the job socket it sends records: first kStarted (the child exec'd)
// or kFailed (it did not; the supervisor then exits), later kExited once
// the child has ended. The host sends nothing: end-of-file on the socket,
// from a shutdown or from the host's own end, tells the supervisor to end
// the job. It also exits by itself, with nothing left to end, once the
// child and every descendant have ended.

namespace qel::platform::posix::job {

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
  kSupervisor,  // the supervisor itself could not be exec'd
};

}  // namespace qel::platform::posix

namespace qel::platform::posix::job {

enum RecordKind : int {
  kStarted = 1,  // value: the child's process id
  kFailed = 2,   // value: the failed step (a ChildStep), error: its errno
  kExited = 3,   // value: the exit code, 128 + S after a death by signal S
};

struct Record {
  int kind;
  int value;
  int error;
};

}  // namespace qel::platform::posix::job
