/*
 * Looks a program name up in a search path, either one handed in or the host's own PATH. The host
 * variant builds on the general one and makes a relative result absolute, so that it still holds
 * after a change of directory.
 */
#include "program_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "qel/platform/os_error.hpp"
#include "qel/platform/process.hpp"

namespace qel::platform::posix {

Result<std::string> find_program(const std::string& program, std::string_view search_path,
                                 const std::optional<std::string>& working_directory) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return fail(os_error_text(ENOENT));
  bool found_without_permission = false;
  size_t begin = 0;
  for (;;) {
    size_t end = search_path.find(':', begin);
    // "/bin::/opt" yields "/bin", "" and "/opt"; the empty one becomes "./" plus the name.
    std::string_view entry = search_path.substr(
        begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    std::string candidate = entry.empty() ? "." : std::string(entry);
    candidate += '/';
    candidate += program;
    std::string checked = candidate;
    // With directory /srv and entry "bin", /srv/bin/tool is checked but bin/tool returned.
    if (candidate[0] != '/' && working_directory) checked = *working_directory + "/" + candidate;
    struct stat info {};
    if (::stat(checked.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      // AT_EACCESS asks with the effective ids, as exec does.
      if (::faccessat(AT_FDCWD, checked.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
      // The search goes on, since a later entry may hold an executable file.
      found_without_permission = true;
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return fail(os_error_text(found_without_permission ? EACCES : ENOENT));
}

}  // namespace qel::platform::posix

namespace qel::platform {

Result<std::string> find_on_host_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  auto found = posix::find_program(
      program, path != nullptr ? std::string_view(path) : posix::kDefaultSearchPath, std::nullopt);
  if (!found || found->starts_with('/')) return found;
  // Given a null buffer, getcwd allocates one, which is freed below.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return fail(os_error_text(errno));
  std::string absolute = cwd;
  std::free(cwd);
  absolute += '/';
  absolute += *found;
  return absolute;
}

}  // namespace qel::platform
