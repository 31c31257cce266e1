/*
 * Turns the error code of a failed start, and the step it came from, into the message a caller
 * shows. The caller first works out the plan's descriptor need, which the text functions then
 * carry down to the one place that words a shortage. That need shows up in a message only when the
 * process ran out of descriptors.
 */
#include "start_failure.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "qel/platform/os_error.hpp"

namespace qel::platform::posix {
namespace {

// The system's text, and what a shortage means for a start.
std::string cause(int error, const DescriptorNeed& need) {
  // For three piped streams under a limit of 1024, EMFILE adds "; a start needs 5 free file
  // descriptors below the process's limit of 1024, and a limit of at least 12 (RLIMIT_NOFILE)".
  std::string text = os_error_text(error);
  if (error == EMFILE) {
    rlimit limit{};
    text += "; a start needs " + std::to_string(need.free_in_host) +
            " free file descriptors below the process's limit";
    // Without a readable, finite limit its number is left out, and the sentence still reads whole.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      text += " of " + std::to_string(limit.rlim_cur);
    }
    text += ", and a limit of at least " + std::to_string(need.limit) + " (RLIMIT_NOFILE)";
  }
  return text;
}

// As cause(), for a step that creates a process.
std::string process_cause(int error, const DescriptorNeed& need) {
  std::string text = cause(error, need);
  // Only where a process is created does EAGAIN point to a process limit; other calls use the same
  // code for other things, so cause() leaves it alone.
  if (error == EAGAIN) {
    text += "; the user's process limit (RLIMIT_NPROC) or the system's may have been reached";
  }
  return text;
}

std::string step_text(const char* step, int error, const DescriptorNeed& need) {
  return std::string(step) + ": " + cause(error, need);
}

}  // namespace

// Takes the peak on each side of the start. With one stream on the null device and two on pipes
// there are 2 pairs: the host needs max(3, 2 + 2) = 4 free, and the limit must reach 6 + 2 * 2 + 1
// = 11, or 12 with a program given by descriptor.
DescriptorNeed descriptor_need(const LaunchPlan& plan) {
  int pairs = 0;
  bool null_device = false;
  for (const StreamKind kind : plan.streams) {
    if (kind == StreamKind::kPipe || kind == StreamKind::kSocket ||
        kind == StreamKind::kStreamSocket) {
      ++pairs;
    }
    // Counted once, however many of the streams use it.
    if (kind == StreamKind::kNull) null_device = true;
  }
  // The host: the job socket's two ends and the supervisor's pidfd, then
  // the socket's own end, the pidfd and one end of each pair.
  constexpr int kHostJobDescriptors = 2;
  constexpr int kHostAtTheClone = 3;
  // The supervisor: the three standard streams, its end of the job socket,
  // a signalfd and a pidfd of the host, with both ends of every pair.
  constexpr int kSupervisorOwn = 3 + 1 + 2;
  DescriptorNeed need;
  // The two moments do not add up, so the larger one counts: with no pairs the clone's 3 decide,
  // from two pairs on the stream ends do.
  need.free_in_host = std::max(kHostAtTheClone, kHostJobDescriptors + pairs);
  need.limit =
      kSupervisorOwn + (plan.program_fd != kNoFd ? 1 : 0) + 2 * pairs + (null_device ? 1 : 0);
  return need;
}

std::string host_step_text(const char* step, int error, const DescriptorNeed& need) {
  return step_text(step, error, need);
}

// Keep `need` from the same plan as the failed start, or the numbers given for a shortage will not
// fit it.
std::string failure_text(const ChildFailure& failure, const DescriptorNeed& need) {
  switch (failure.step) {
    case ChildStep::kProcessGroup:
      return step_text("cannot give the child its own process group", failure.error, need);
    case ChildStep::kDeathSignal:
      return step_text("cannot set the child's parent-death signal", failure.error, need);
    case ChildStep::kJobSocket:
      return step_text("cannot keep the job's socket in the job supervisor", failure.error, need);
    case ChildStep::kChildEnds:
      return step_text(
          "cannot watch for the ends of the job's processes: the kernel refused both a "
          "signalfd (signalfd4) and a handler for SIGCHLD",
          failure.error, need);
    case ChildStep::kHostDescriptors:
    case ChildStep::kKeepDescriptors: {
      std::string text = failure.step == ChildStep::kHostDescriptors
                             ? "cannot close the host's descriptors in the job supervisor: "
                             : "cannot close all but its own descriptors in the job supervisor: ";
      // A fallback error of 0 means there is just one code to report. Otherwise both ways of
      // closing failed, and each is named with its own cause.
      if (failure.fallback_error == 0) return text + cause(failure.error, need);
      return text + "close_range: " + cause(failure.error, need) +
             ", and /proc/self/fd cannot be read: " + cause(failure.fallback_error, need);
    }
    case ChildStep::kStreams:
      return step_text("cannot make the child's standard streams", failure.error, need);
    case ChildStep::kPassStreams:
      return step_text("cannot pass the child's standard streams to the host", failure.error, need);
    case ChildStep::kStandardStreams:
      return step_text("cannot set up the child's standard streams", failure.error, need);
    case ChildStep::kSubreaper:
      return step_text(
          "the kernel refused to make the job supervisor a child subreaper "
          "(prctl PR_SET_CHILD_SUBREAPER), without which what the command leaves behind could "
          "escape its job",
          failure.error, need);
    case ChildStep::kProcessList:
      return step_text(
          "/proc does not show the job supervisor's own process (readlink /proc/self), without "
          "which what the command leaves behind could be neither found nor ended",
          failure.error, need);
    case ChildStep::kCommandProcess:
      return "cannot create the command's process: " + process_cause(failure.error, need);
    // These name no step and get no advice on shortages, not even for EMFILE: the system's text is
    // the whole message.
    case ChildStep::kNone:
    case ChildStep::kDirectory:
    case ChildStep::kExec:
      break;
  }
  return os_error_text(failure.error);
}

std::string clone_failure_text(const CloneError& error, const DescriptorNeed& need) {
  switch (error.call) {
    case CloneError::Call::kClone:
      return "cannot create the job supervisor's process: " + process_cause(error.error, need);
    // Two codes are reported, one for each way to a pidfd. The first is EPERM filled in by
    // clone_watched when an earlier refusal made it skip CLONE_PIDFD this time.
    case CloneError::Call::kPidfd:
      return "cannot watch the job supervisor: the kernel refused a pidfd of it from clone "
             "(CLONE_PIDFD): " +
             os_error_text(error.error) +
             ", and from pidfd_open: " + os_error_text(error.pidfd_open_error);
    case CloneError::Call::kPidfdOfChild:
      return "cannot watch the job supervisor: pidfd_open: " + cause(error.error, need);
    // The code here is ESRCH, whose text would say only that no such process exists, so the
    // message tells what happened and leaves the code out.
    case CloneError::Call::kAlreadyGone:
      break;
  }
  return "the job supervisor ended at its start";
}

}  // namespace qel::platform::posix
