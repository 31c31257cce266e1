#pragma once
// Owned file descriptors and the blocking reads and writes done on them.
//
// Errors: every function returns the failing call's system error text, as
// os_error_text() gives it. Interrupted calls (EINTR) are repeated, never
// reported.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "qel/result.hpp"

namespace qel::platform {

// The system's descriptor type: an int on POSIX.
using NativeFd = int;
inline constexpr NativeFd kNoFd = -1;

// Owns one descriptor and closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(NativeFd fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  NativeFd get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ != kNoFd; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  NativeFd release() noexcept;
  // Closes the held descriptor (if any), ignoring a failing close, and
  // takes `fd` instead.
  void reset(NativeFd fd = kNoFd) noexcept;
  // Closes now and reports a failing close, which a write-back file system
  // may use to report a lost write. The object is empty afterwards either way.
  [[nodiscard]] Status close();

 private:
  NativeFd fd_ = kNoFd;
};

// Ends what is written through `end` and closes it: a socket is shut down
// for writing first, so that its reader sees the end of the stream however
// many copies of the descriptor exist (a fork's included); a pipe's reader
// sees it once the last copy is closed. Empty afterwards; an empty `end`
// does nothing.
void end_input(UniqueFd& end) noexcept;

// One read of at most out.size() bytes; 0 means end of stream.
[[nodiscard]] Result<size_t> read_some(NativeFd fd, std::span<char> out);

// Reads until end of stream.
[[nodiscard]] Result<std::string> read_to_end(NativeFd fd);

// Writes every byte, continuing after short writes. Writing to a pipe or
// socket whose reader has gone fails with EPIPE's text and never raises
// SIGPIPE in the process; the process's signal dispositions are not changed.
[[nodiscard]] Status write_all(NativeFd fd, std::string_view bytes);

// One write of at most bytes.size() bytes, with the same SIGPIPE rule; on a
// non-blocking descriptor that is full it returns 0.
[[nodiscard]] Result<size_t> write_some(NativeFd fd, std::string_view bytes);

// Waits at most `limit` (zero: one look) until a read would not block: bytes,
// the end of the stream or an error are there. False when the limit passed
// first or a signal cut the wait short.
[[nodiscard]] Result<bool> wait_readable(NativeFd fd, std::chrono::milliseconds limit);

// Looks again and again, without sleeping, for at most `spin` until a read
// would not block: for a peer that usually answers within microseconds,
// where putting the thread to sleep and waking it costs more than the wait.
// False when `spin` passed first.
[[nodiscard]] Result<bool> spin_until_readable(NativeFd fd, std::chrono::microseconds spin);

// How write_all_until ended.
enum class WriteEnd {
  kWritten,    // every byte is in
  kTimedOut,   // the deadline passed first; some bytes may be in
  kCancelled,  // the cancel flag was seen first; some bytes may be in
};

// Writes every byte like write_all, but never waits on a full pipe past
// `deadline` or past a set `cancel` flag (nullable; looked at every 50 ms at
// most), for a reader that may stop reading. The descriptor is non-blocking
// during the call and blocking again after it.
[[nodiscard]] Result<WriteEnd> write_all_until(NativeFd fd, std::string_view bytes,
                                               std::chrono::steady_clock::time_point deadline,
                                               const std::atomic<bool>* cancel);

// The same for a socket, for a channel that carries many small messages:
// each send is told itself not to wait and not to raise SIGPIPE, so that a
// message the socket has room for costs one system call, and neither the
// descriptor's flags nor the thread's signal mask change.
[[nodiscard]] Result<WriteEnd> send_all_until(NativeFd socket, std::string_view bytes,
                                              std::chrono::steady_clock::time_point deadline,
                                              const std::atomic<bool>* cancel);

}  // namespace qel::platform
