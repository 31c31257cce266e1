#include "cli/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qel::harness::cli {
namespace {

int g_output_errno = 0;  // of the first failed write; main's thread alone writes

}  // namespace

void hold_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is this one: those below are open.
    const int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held != fd && held != -1) close(held);
  }
}

void write_standard_output(std::string_view text) {
  if (g_output_errno != 0) return;
  errno = 0;
  const bool written =
      std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  if (!written) g_output_errno = errno != 0 ? errno : EIO;
}

std::optional<std::string> standard_output_failure() {
  // What stdio still holds (nothing, after the flushes above) must reach its file too.
  if (g_output_errno == 0 && std::fflush(stdout) != 0) g_output_errno = errno != 0 ? errno : EIO;
  if (g_output_errno == 0) return std::nullopt;
  return "write standard output: " + std::string(std::strerror(g_output_errno));
}

Result<std::string> read_standard_input() {
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read standard input: " + std::string(std::strerror(errno)));
    }
    text.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace qel::harness::cli
