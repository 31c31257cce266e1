#include "qel/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "cancel_guard.hpp"
#include "child_state.hpp"
#include "hand_over_probe.hpp"
#include "launch_plan.hpp"
#include "qel/platform/fd_passing.hpp"
#include "qel/platform/os_error.hpp"
#include "spawner.hpp"

namespace qel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> open_null_device() {
  UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  return fd;
}

int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;  // CLD_KILLED or CLD_DUMPED
}

enum class Received { kRecord, kNothingYet, kEnded };

// One record from the supervisor if one is there; kEnded once it has closed
// the socket.
Result<Received> receive_record(NativeFd job, posix::job::Record& record) {
  for (;;) {
    const ssize_t got = ::recv(job, &record, sizeof record, MSG_DONTWAIT);
    if (got == static_cast<ssize_t>(sizeof record)) return Received::kRecord;
    if (got >= 0) return Received::kEnded;  // a short record is never sent
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::kNothingYet;
    return fail(os_error_text(errno));
  }
}

// Whether the supervisor has ended (exited, or been killed).
bool supervisor_ended(const Child::State& state) {
  pollfd ended{state.supervisor_process.get(), POLLIN, 0};
  return ::poll(&ended, 1, 0) == 1;
}

// The command's code when the supervisor ended without a report: it was
// killed from outside, and the command died with it by its parent-death
// signal, SIGKILL. The supervisor's own status, while nobody has reaped it,
// gives the signal that killed it, which a caller can tell apart.
int code_without_report(const Child::State& state) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state.supervisor_process.get()),
               &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
      info.si_pid != 0) {
    return exit_code_of(info);
  }
  return 128 + SIGKILL;
}

// The working directory and the executable fail with the system's text
// alone, which the callers put after their own "unable to run ...". The
// other steps fail only when the system is short of resources.
std::string failure_text(const posix::ChildFailure& failure) {
  const std::string message = os_error_text(failure.error);
  switch (failure.step) {
    case posix::ChildStep::kProcessGroup:
      return "cannot give the child its own process group: " + message;
    case posix::ChildStep::kDeathSignal:
      return "cannot set the child's parent-death signal: " + message;
    case posix::ChildStep::kSupervisor:
      return "cannot start the job supervisor: " + message;
    case posix::ChildStep::kStandardStreams:
      return "cannot set up the child's standard streams: " + message;
    case posix::ChildStep::kNone:
    case posix::ChildStep::kDirectory:
    case posix::ChildStep::kExec:
      break;
  }
  return message;
}

// Sets the plan's stream slot and the parent's end for one stream.
// A socket serves both ways, as the child's standard input.
Status prepare_stream(bool piped, bool child_reads, bool socket, NativeFd null_device,
                      NativeFd& slot, UniqueFd& parent_end, UniqueFd& child_end) {
  if (!piped) {
    slot = null_device;
    return ok_status();
  }
  if (socket) {
    auto pair = socket_pair(SocketKind::kMessages);
    if (!pair) return std::move(pair).take_error();
    parent_end = std::move(pair->first);
    child_end = std::move(pair->second);
    slot = child_end.get();
    return ok_status();
  }
  auto pipe = make_pipe();
  if (!pipe) return std::move(pipe).take_error();
  parent_end = child_reads ? std::move(pipe->write) : std::move(pipe->read);
  child_end = child_reads ? std::move(pipe->read) : std::move(pipe->write);
  slot = child_end.get();
  return ok_status();
}

}  // namespace

namespace posix {

void end_job(Child::State& state) noexcept {
  if (state.job_ended) return;
  state.job_ended = true;
  ::shutdown(state.job.get(), SHUT_WR);
}

Result<std::optional<int>> peek_exit(Child::State& state) {
  if (state.exit_code) return state.exit_code;
  // Looked at first: once it has ended, whatever it sent is on the socket.
  const bool ended = supervisor_ended(state);
  while (!state.socket_ended) {
    job::Record record{};
    auto received = receive_record(state.job.get(), record);
    if (!received) return std::move(received).take_error();
    if (*received == Received::kNothingYet) break;
    if (*received == Received::kEnded) {
      state.socket_ended = true;
    } else if (record.kind == job::kExited) {
      state.exit_code = record.value;
      return state.exit_code;
    }
  }
  if (ended) state.exit_code = code_without_report(state);
  return state.exit_code;
}

int exit_watch(const Child::State& state, pollfd* watched) noexcept {
  int count = 0;
  watched[count++] = {state.supervisor_process.get(), POLLIN, 0};
  if (!state.socket_ended) watched[count++] = {state.job.get(), POLLIN, 0};
  return count;
}

}  // namespace posix

Command shell_command(std::string command_line) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(command_line)};
  return command;
}

Child::Child() noexcept = default;
Child::~Child() {
  close();
}
Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    stdin_pipe_ = std::move(other.stdin_pipe_);
    stdout_pipe_ = std::move(other.stdout_pipe_);
    stderr_pipe_ = std::move(other.stderr_pipe_);
  }
  return *this;
}

bool Child::active() const noexcept {
  return state_ && !state_->reaped;
}
std::int64_t Child::id() const noexcept {
  return state_ ? state_->pid : 0;
}

Result<std::optional<int>> Child::wait_for(milliseconds limit) {
  if (!state_ || state_->reaped) return fail("the child was already closed");
  if (state_->exit_code) return state_->exit_code;
  const auto deadline = steady_clock::now() + std::max(limit, milliseconds(0));
  for (;;) {
    auto seen = posix::peek_exit(*state_);
    if (!seen) return seen;
    if (*seen) {
      state_->exit_code = *seen;
      return seen;
    }
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) return std::optional<int>();
    pollfd watched[2];
    const int count = posix::exit_watch(*state_, watched);
    const auto slice = std::min<milliseconds::rep>(left.count(), INT_MAX);
    if (::poll(watched, static_cast<nfds_t>(count), static_cast<int>(slice)) < 0 &&
        errno != EINTR) {
      return fail(os_error_text(errno));
    }
  }
}

Result<int> Child::wait() {
  for (;;) {
    auto seen = wait_for(milliseconds(INT_MAX));
    if (!seen) return std::move(seen).take_error();
    if (*seen) return **seen;
  }
}

void Child::close() noexcept {
  if (!state_ || state_->reaped || !state_->supervisor_process) return;
  posix::CancelGuard no_cancel;
  posix::end_job(*state_);
  stdin_pipe_.reset();
  // The supervisor exits once nothing of the job is left. The wait reaps
  // it, or fails once it has ended when the host ignores SIGCHLD or its
  // own handler reaped it; the pidfd never names a process that reused its
  // id.
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD),
                  static_cast<id_t>(state_->supervisor_process.get()), &info, WEXITED) < 0 &&
         errno == EINTR) {
  }
  state_->reaped = true;
  state_->memory = posix::JobMemory();
  state_->supervisor_process.reset();
  state_->job.reset();
  stdout_pipe_.reset();
  stderr_pipe_.reset();
}

Result<std::string> current_executable() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return fail(os_error_text(errno));
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(static_cast<size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

Result<Child> start(const Command& command) {
  posix::CancelGuard no_cancel;
  auto plan = posix::plan_launch(command);
  if (!plan) return std::move(plan).take_error();

  // `child` gets its state only once a process exists, so that no early
  // return can make close() signal a group that is not the child's.
  Child child;
  UniqueFd null_device;
  const bool needs_null = command.stdin_from == StdinFrom::kNullDevice ||
                          command.stdout_to == OutputTo::kNullDevice ||
                          command.stderr_to == OutputTo::kNullDevice;
  if (needs_null) {
    auto opened = open_null_device();
    if (!opened) return std::move(opened).take_error();
    null_device = std::move(*opened);
  }
  // The child's ends stay open here until the fork is done.
  UniqueFd child_ends[3];
  const NativeFd null_or_inherit[3] = {
      command.stdin_from == StdinFrom::kNullDevice ? null_device.get() : kNoFd,
      command.stdout_to == OutputTo::kNullDevice ? null_device.get() : kNoFd,
      command.stderr_to == OutputTo::kNullDevice ? null_device.get() : kNoFd};
  const bool socket = command.stdin_from == StdinFrom::kSocket;
  const bool piped[3] = {command.stdin_from == StdinFrom::kPipe || socket,
                         command.stdout_to == OutputTo::kPipe,
                         command.stderr_to == OutputTo::kPipe};
  UniqueFd* parent_ends[3] = {&child.stdin_pipe_, &child.stdout_pipe_, &child.stderr_pipe_};
  for (int i = 0; i < 3; ++i) {
    auto prepared = prepare_stream(piped[i], i == 0, socket && i == 0, null_or_inherit[i],
                                   plan->standard_streams[i], *parent_ends[i], child_ends[i]);
    if (!prepared) return std::move(prepared).take_error();
  }
  const bool hand_over = posix::hand_over_works();
  // Everything is allocated before the supervisor exists: a throw after it
  // would leave a process that nobody reaps, and give its memory back to
  // the layer while it still runs there.
  auto state = std::make_unique<Child::State>();
  auto memory = posix::JobMemory::take();
  if (!memory) return std::move(memory).take_error();
  state->memory = std::move(*memory);
  int job_ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, job_ends) != 0) {
    return fail(os_error_text(errno));
  }
  state->job.reset(job_ends[0]);
  UniqueFd supervisor_end(job_ends[1]);
  posix::ChildView view = plan->view();
  view.job = supervisor_end.get();
  view.hand_over = hand_over;
  auto spawned = posix::spawn_child(view, state->memory);
  for (UniqueFd& end : child_ends) end.reset();
  null_device.reset();
  supervisor_end.reset();
  if (!spawned) return std::move(spawned).take_error();
  state->supervisor = spawned->id;
  state->supervisor_process = std::move(spawned->process);
  child.state_ = std::move(state);
  if (view.failure.step != posix::ChildStep::kNone) {
    child.close();
    return fail(failure_text(view.failure));
  }
  if (view.command_id == 0) {
    child.close();
    return fail("the job supervisor ended at its start");
  }
  child.state_->pid = view.command_id;
  if (view.command_failure.step != posix::ChildStep::kNone) {
    child.close();
    return fail(failure_text(view.command_failure));
  }
  return child;
}

}  // namespace qel::platform
