/*
 * Feeds a child its input, collects its two output streams up to a cap each and waits for its
 * exit, all in one poll loop on the calling thread. Each turn first decides from the state so far
 * whether the run is over, then polls the pipes still open and the exit watch, and then moves what
 * is ready. A pipe that was reset counts as finished, so the descriptors themselves record how far
 * the run has come. Cancellation and a passed time limit are outcomes that keep the output read so
 * far, not errors.
 */
#include "qel/platform/run.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "child_state.hpp"
#include "qel/platform/os_error.hpp"

namespace qel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Setting the cancel flag wakes no poll, so no wait is longer than this and the flag is seen
// within about 100 ms.
constexpr milliseconds kCancelCheckSlice{100};
// How long the pipes are still read once the child has exited and its group
// was killed; only a process that left the group can hold them that long.
constexpr milliseconds kDrainAfterExit{1000};
constexpr size_t kReadChunk = 64 * 1024;

// With a cap of 10 and 8 bytes held, 5 more leave room for 2: those are appended and the rest only
// sets `truncated`. Output that fills the cap exactly is not truncated. The caller goes on reading
// past the cap, since a child facing a full pipe would block and never exit.
void keep_capped(Collected& into, size_t cap, std::string_view bytes) {
  const size_t room = cap - std::min(cap, into.bytes.size());
  if (bytes.size() > room) into.truncated = true;
  into.bytes.append(bytes.substr(0, room));
}

// A blocking write of more than the pipe has room for would stall the loop, while the child may
// itself be stuck on output that nobody reads.
bool set_nonblocking(NativeFd fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct Stream {
  UniqueFd* fd;
  Collected* into;
  size_t cap;
};

// One read from a pipe that poll reported ready; closes it at its end.
void read_ready(Stream& stream, std::string& buffer, std::optional<std::string>& read_error) {
  auto got = read_some(stream.fd->get(), buffer);
  if (!got) {
    // The first error of either stream is kept. It finishes that stream only; the run goes on.
    if (!read_error) read_error = got.error();
    stream.fd->reset();
    return;
  }
  if (*got == 0) {
    stream.fd->reset();
    return;
  }
  keep_capped(*stream.into, stream.cap, std::string_view(buffer.data(), *got));
}

}  // namespace

Result<RunOutcome> run_to_exit(Child& child, const RunOptions& options) {
  if (!child.active()) return fail("the child was already closed");
  // Closes the child on every return from here on, the error returns included.
  struct CloseOnReturn {
    Child& child;
    ~CloseOnReturn() { child.close(); }
  } close_on_return{child};
  Child::State& state = *child.state_;

  RunOutcome outcome;
  std::string_view input = options.input;
  UniqueFd& stdin_pipe = child.stdin_pipe_;
  if (stdin_pipe && (input.empty() || !set_nonblocking(stdin_pipe.get()))) end_input(stdin_pipe);
  Stream streams[2] = {{&child.stdout_pipe_, &outcome.out, options.stdout_cap},
                       {&child.stderr_pipe_, &outcome.err, options.stderr_cap}};
  // Both streams share this buffer: read_ready copies the bytes out before the next read
  // overwrites them.
  std::string buffer(kReadChunk, '\0');

  const auto started = steady_clock::now();
  std::optional<steady_clock::time_point> deadline;
  if (options.timeout) deadline = started + *options.timeout;
  bool exited = false;
  steady_clock::time_point drain_until{};

  // Cancellation and the time limit end the run while the child lives, and
  // after it exited while its pipes are still awaited.
  const auto ended_early = [&](steady_clock::time_point now) -> std::optional<RunEnd> {
    if (options.cancel != nullptr && options.cancel->load()) return RunEnd::kCancelled;
    if (deadline && now >= *deadline) return RunEnd::kTimedOut;
    return std::nullopt;
  };

  for (;;) {
    const auto now = steady_clock::now();
    const bool pipes_open = *streams[0].fd || *streams[1].fd;
    std::optional<RunEnd> end;
    // Once the child has exited and its pipes are no longer awaited, a passed limit merely
    // shortens the drain, and the run still counts as kExited.
    if (!exited || (pipes_open && options.wait_for_pipes_after_exit)) {
      end = ended_early(now);
    } else if (!pipes_open || now >= drain_until) {
      end = RunEnd::kExited;
    }
    if (end) {
      outcome.end = *end;
      return outcome;
    }

    pollfd fds[5];
    nfds_t count = 0;
    // -1 means not polled in this turn, so that no stale or missing slot is looked at below.
    int stdin_slot = -1, stream_slot[2] = {-1, -1}, exit_slot = -1;
    if (stdin_pipe) {
      stdin_slot = static_cast<int>(count);
      fds[count++] = {stdin_pipe.get(), POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (!*streams[i].fd) continue;
      stream_slot[i] = static_cast<int>(count);
      fds[count++] = {streams[i].fd->get(), POLLIN, 0};
    }
    int exit_slots = 0;
    if (!exited) {
      exit_slot = static_cast<int>(count);
      exit_slots = posix::exit_watch(state, fds + count);
      count += static_cast<nfds_t>(exit_slots);
    }
    milliseconds slice = kCancelCheckSlice;
    const auto until = exited ? drain_until : deadline.value_or(steady_clock::time_point::max());
    if (until != steady_clock::time_point::max()) {
      // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline. A time
      // already past comes out negative and is raised to 0 for the poll, where a negative timeout
      // means no limit.
      slice = std::min(slice, std::chrono::ceil<milliseconds>(until - now));
    }
    if (::poll(fds, count, static_cast<int>(std::max(slice, milliseconds(0)).count())) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }

    if (stdin_slot >= 0 && fds[stdin_slot].revents != 0) {
      auto put = write_some(stdin_pipe.get(), input);
      if (!put) {
        end_input(stdin_pipe);  // the child stopped reading: the rest is dropped
      } else {
        input.remove_prefix(*put);
        if (input.empty()) end_input(stdin_pipe);
      }
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a pipe whose writers are gone may report POLLHUP alone,
      // and only the read that returns 0 closes it.
      if (stream_slot[i] >= 0 && fds[stream_slot[i]].revents != 0) {
        read_ready(streams[i], buffer, outcome.read_error);
      }
    }
    const auto exit_news = [&] {
      for (int i = 0; i < exit_slots; ++i) {
        if (fds[exit_slot + i].revents != 0) return true;
      }
      return false;
    };
    if (exit_news()) {
      auto seen = posix::peek_exit(state);
      if (!seen) return std::move(seen).take_error();
      // An empty result means the child has not exited yet, and the loop keeps watching.
      if (*seen) {
        exited = outcome.child_exited = true;
        outcome.exit_code = **seen;
        end_input(stdin_pipe);
        if (options.wait_for_pipes_after_exit) {
          drain_until = deadline.value_or(steady_clock::time_point::max());
        } else {
          // Whatever the child left running would otherwise hold the pipes.
          posix::end_job(state);
          drain_until = steady_clock::now() + kDrainAfterExit;
          // With 300 ms left of the time limit, the drain gets 300 ms, not the full second.
          if (deadline) drain_until = std::min(drain_until, *deadline);
        }
      }
    }
  }
}

}  // namespace qel::platform
