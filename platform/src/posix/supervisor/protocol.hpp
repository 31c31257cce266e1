#pragma once
// What the job supervisor and the layer that starts it tell each other.
//
// The supervisor (child_entry.cpp, supervisor/job_loop.hpp, and the
// program supervisor_main.cpp it becomes for a job that lasts) uses no
// library code, so this header holds plain numbers and one plain record
// only.
//
// It holds one end of the job socket, a sequenced-packet socket pair whose
// other end only the host holds, and a pidfd of the host. It makes the
// command's pipes itself and sends the host's ends over the socket first
// (kStreams), so that the host never holds the command's ends, which a fork
// of the host would copy and keep open. When the command
// ends it sends a record, kExited, over the job socket, and exits once the
// command and every descendant have ended: the host reads the code from the
// record and never from the supervisor's own exit status, which a host that
// ignores SIGCHLD, or reaps every child itself, never sees. The host sends
// nothing: end-of-file on the socket, from a shutdown or from the host's
// own end, or the host's end seen through its pidfd, tells the supervisor
// to end the job. The pidfd, not the socket, tells of the host's end: a
// fork of the host that never execs keeps a copy of the socket.

namespace qel::platform::posix::job {

// Where the supervisor program finds its end of the job socket and the
// host's pidfd (absent when the system gave none: then it checks that the
// host is still its parent); it starts with nothing at 0..2, and its
// arguments are its name, the command's process id, the command's exit
// code (-1 while the command runs) and the host's process id. A command id
// of 0 asks only whether the program runs at all: it answers kProgramRuns
// and exits.
inline constexpr int kJobFd = 3;
inline constexpr int kHostFd = 4;

}  // namespace qel::platform::posix::job

namespace qel::platform::posix {

// Which step of starting a child failed, with its errno value.
enum class ChildStep : int {
  kNone,
  kProcessGroup,
  kDeathSignal,
  kJobSocket,        // the supervisor's end of the job socket, kept above 0..2
  kChildEnds,        // neither a signalfd nor a handler for SIGCHLD
  kHostDescriptors,  // closing the host's descriptors in the supervisor
  kStreams,          // making the command's pipes, socket or null device
  kPassStreams,      // sending the host's ends over the job socket
  kStandardStreams,  // putting the command's ends at 0..2
  kDirectory,
  kSubreaper,
  kProcessList,      // /proc does not show the supervisor (see job_loop.hpp)
  kCommandProcess,   // creating the command's process
  kKeepDescriptors,  // keeping only the watch's own descriptors after that
  kExec,
};

// What the command's standard stream i is, as the supervisor makes it.
enum class StreamKind : int {
  kInherit,       // the host's own
  kNull,          // /dev/null
  kPipe,          // a pipe whose other end goes to the host
  kSocket,        // a sequenced-packet socket pair, the other end to the host
  kStreamSocket,  // a stream socket pair, the other end to the host
};

}  // namespace qel::platform::posix

namespace qel::platform::posix::job {

enum RecordKind : int {
  kExited = 3,       // value: the exit code, 128 + S after a death by signal S
  kProgramRuns = 4,  // the answer to a command id of 0; value: 0
  // The first record of a start, before the command exists, carrying the
  // host's ends of the command's pipes and socket as descriptors, in the
  // order of the streams; value: a bit per stream (1 << i) that has one.
  kStreams = 5,
};

struct Record {
  int kind;
  int value;
};

}  // namespace qel::platform::posix::job
