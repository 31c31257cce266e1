/*
 * Owns descriptors and moves bytes through them, retrying calls that a signal interrupts and
 * turning other failures into the system's message. Both timed writers share write_until, which
 * alternates between writing what fits and polling for room; they differ only in how a single
 * write is kept from blocking. One switches the descriptor to non-blocking for the call, the other
 * asks for it on each send.
 */
#include "qel/platform/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qel/platform/os_error.hpp"
#include "sigpipe_guard.hpp"

namespace qel::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

NativeFd UniqueFd::release() noexcept {
  NativeFd fd = fd_;
  fd_ = kNoFd;
  return fd;
}

void UniqueFd::reset(NativeFd fd) noexcept {
  // Linux releases the descriptor even when close fails (EINTR included), so
  // a retry could close a descriptor another thread just opened.
  if (fd_ != kNoFd) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  // The handle is emptied before the close, so even after an error the destructor cannot close the
  // same number again.
  NativeFd fd = release();
  if (fd == kNoFd) return ok_status();
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
  return ok_status();
}

void end_input(UniqueFd& end) noexcept {
  // ENOTSOCK for a pipe, whose end the close alone gives.
  if (end) ::shutdown(end.get(), SHUT_WR);
  end.reset();
}

Result<size_t> read_some(NativeFd fd, std::span<char> out) {
  for (;;) {
    ssize_t got = ::read(fd, out.data(), out.size());
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<std::string> read_to_end(NativeFd fd) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    auto got = read_some(fd, buffer);
    // A failed read drops the bytes gathered so far; the caller gets only the error.
    if (!got) return std::move(got).take_error();
    if (*got == 0) return bytes;
    bytes.append(buffer, *got);
  }
}

Result<size_t> write_some(NativeFd fd, std::string_view bytes) {
  posix::SigpipeGuard guard;
  for (;;) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put >= 0) return static_cast<size_t>(put);
    if (errno == EINTR) continue;
    // Reached only on a non-blocking descriptor; 0 tells write_until to wait for room, while a
    // blocking descriptor waits inside write.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (errno == EPIPE) guard.saw_epipe();
    return fail(os_error_text(errno));
  }
}

Status write_all(NativeFd fd, std::string_view bytes) {
  posix::SigpipeGuard guard;
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      // A full non-blocking descriptor is an error here, unlike in write_some, and part of the
      // bytes may already be written.
      if (errno == EPIPE) guard.saw_epipe();
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return ok_status();
}

namespace {

// Writes with `write_once` (which answers 0 when the descriptor is full)
// until every byte is in, waiting for room at most until `deadline` and
// looking at `cancel` at least every 50 ms.
template <class WriteOnce>
Result<WriteEnd> write_until(NativeFd fd, std::string_view bytes,
                             std::chrono::steady_clock::time_point deadline,
                             const std::atomic<bool>* cancel, WriteOnce write_once) {
  using std::chrono::milliseconds;
  for (;;) {
    // Writing comes before the cancel and time checks, so bytes that fit at once are written even
    // with a deadline already past.
    while (!bytes.empty()) {
      Result<size_t> put = write_once(bytes);
      if (!put) return std::move(put).take_error();
      if (*put == 0) break;
      bytes.remove_prefix(*put);
    }
    if (bytes.empty()) return WriteEnd::kWritten;
    if (cancel != nullptr && cancel->load()) return WriteEnd::kCancelled;
    // Rounded up: 0.3 ms left becomes a 1 ms wait, where rounding down would report a timeout
    // early.
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) return WriteEnd::kTimedOut;
    pollfd ready{fd, POLLOUT, 0};
    // With 120 ms left and no room, the waits are about 50, 50 and 20 ms. What poll reports is not
    // examined, since the next write shows whether there is room or an error.
    if (::poll(&ready, 1, static_cast<int>(std::min(left, milliseconds(50)).count())) < 0 &&
        errno != EINTR) {
      return fail(os_error_text(errno));
    }
  }
}

}  // namespace

Result<WriteEnd> write_all_until(NativeFd fd, std::string_view bytes,
                                 std::chrono::steady_clock::time_point deadline,
                                 const std::atomic<bool>* cancel) {
  // The flag belongs to the open file description, so duplicates of this descriptor are
  // non-blocking too until the old flags return, on every way out.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(os_error_text(errno));
  }
  struct RestoreFlags {
    NativeFd fd;
    int flags;
    ~RestoreFlags() { ::fcntl(fd, F_SETFL, flags); }
  } restore{fd, flags};
  return write_until(fd, bytes, deadline, cancel,
                     [fd](std::string_view rest) { return write_some(fd, rest); });
}

Result<WriteEnd> send_all_until(NativeFd socket, std::string_view bytes,
                                std::chrono::steady_clock::time_point deadline,
                                const std::atomic<bool>* cancel) {
  return write_until(
      socket, bytes, deadline, cancel, [socket](std::string_view rest) -> Result<size_t> {
        for (;;) {
          // Both flags act on this call alone, so the socket's own mode stays untouched and a
          // closed peer gives EPIPE without a signal.
          const ssize_t put = ::send(socket, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (put >= 0) return static_cast<size_t>(put);
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
          return fail(os_error_text(errno));
        }
      });
}

}  // namespace qel::platform
