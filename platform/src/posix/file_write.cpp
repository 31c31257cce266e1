#include "qel/platform/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "qel/platform/fd.hpp"
#include "qel/platform/os_error.hpp"

namespace qel::platform {
namespace {

// The permission bits of the file being replaced, so that a rewrite does not
// widen who may read it; none when there is no such file yet.
std::optional<mode_t> kept_mode(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return status.st_mode & 0777;
}

Status write_fresh_file(const std::filesystem::path& temp, std::optional<mode_t> mode,
                        std::string_view text) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     mode.value_or(0666)));
  if (!fd) return fail(os_error_text(errno));
  // The creation mode passed through the umask; the old file's bits are
  // set exactly, before any content is written.
  Status written = ok_status();
  if (mode && ::fchmod(fd.get(), *mode) != 0) written = fail(os_error_text(errno));
  if (written) written = write_all(fd.get(), text);
  if (written && ::fsync(fd.get()) != 0) written = fail(os_error_text(errno));
  if (Status closed = fd.close(); written && !closed) written = std::move(closed);
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, const std::filesystem::path& temp,
                             std::string_view text, const AtomicWriteSteps& steps) {
  if (Status written = write_fresh_file(temp, kept_mode(path), text); !written) {
    return written.error_in(steps.write);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(steps.commit, os_error_text(code));
  }
  return ok_status();
}

}  // namespace qel::platform
