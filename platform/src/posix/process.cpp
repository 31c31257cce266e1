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
#include <cstring>
#include <iterator>

#include "cancel_guard.hpp"
#include "child_state.hpp"
#include "hand_over_probe.hpp"
#include "launch_plan.hpp"
#include "qel/platform/os_error.hpp"
#include "spawner.hpp"
#include "start_failure.hpp"
#include "supervisor/protocol.hpp"

namespace qel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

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

// The host's ends of the command's streams, the first record a start
// sends (job::kStreams), put where the command asked for them. A message
// whose descriptors did not all fit in the table fails as a shortage.
Status receive_streams(NativeFd job, UniqueFd* ends[3], const posix::DescriptorNeed& need) {
  posix::job::Record record{};
  iovec data{&record, sizeof record};
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  while ((got = ::recvmsg(job, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (got < 0)
    return fail(posix::host_step_text("cannot receive the child's standard streams", errno, need));
  // No allocation here: a throw would leave a received descriptor unowned.
  UniqueFd came[3];
  size_t count = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const size_t passed = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < passed; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      UniqueFd owned(fd);
      if (count < std::size(came)) came[count++] = std::move(owned);
    }
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0) {
    return fail(posix::host_step_text("cannot receive the child's standard streams", EMFILE, need));
  }
  if (got != static_cast<ssize_t>(sizeof record) || record.kind != posix::job::kStreams) {
    return fail("the job supervisor sent no standard streams");
  }
  size_t next = 0;
  for (int i = 0; i < 3; ++i) {
    if ((record.value & (1 << i)) == 0) continue;
    if (next == count) return fail("the job supervisor sent too few standard streams");
    *ends[i] = std::move(came[next++]);
  }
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
  posix::wait_and_reap(state_->supervisor_process, state_->supervisor);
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
  const posix::DescriptorNeed need = posix::descriptor_need(*plan);

  // `child` gets its state only once a process exists, so that no early
  // return can make close() signal a group that is not the child's.
  Child child;
  const bool hand_over = posix::hand_over_works();
  // Everything is allocated before the supervisor exists: a throw after it
  // would leave a process that nobody reaps, and give its memory back to
  // the layer while it still runs there.
  auto state = std::make_unique<Child::State>();
  auto memory = posix::JobMemory::take();
  if (!memory) return fail("cannot map the job's memory: " + memory.error());
  state->memory = std::move(*memory);
  int job_ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, job_ends) != 0) {
    return fail(posix::host_step_text("cannot make the job's socket", errno, need));
  }
  state->job.reset(job_ends[0]);
  UniqueFd supervisor_end(job_ends[1]);
  posix::ChildView view = plan->view();
  view.job = supervisor_end.get();
  view.hand_over = hand_over;
  auto spawned = posix::spawn_child(view, state->memory, supervisor_end);
  if (!spawned.made) return fail(posix::clone_failure_text(spawned.error, need));
  state->supervisor = spawned.spawned.id;
  state->supervisor_process = std::move(spawned.spawned.process);
  child.state_ = std::move(state);
  if (view.failure.step != posix::ChildStep::kNone) {
    child.close();
    return fail(posix::failure_text(view.failure, need));
  }
  if (view.command_id == 0) {
    child.close();
    return fail("the job supervisor ended at its start");
  }
  child.state_->pid = view.command_id;
  if (view.command_failure.step != posix::ChildStep::kNone) {
    child.close();
    return fail(posix::failure_text(view.command_failure, need));
  }
  UniqueFd* ends[3] = {&child.stdin_pipe_, &child.stdout_pipe_, &child.stderr_pipe_};
  if (Status received = receive_streams(child.state_->job.get(), ends, need); !received) {
    child.close();
    return fail(received.error());
  }
  return child;
}

}  // namespace qel::platform
