/*
 * Builds the paths of the two rule files from a directory argument, the working directory and the
 * environment, then picks the one to read with one stat() of the project path. Nothing is opened
 * or created here.
 */
#include "rule_paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace qel::permissions {

std::filesystem::path project_rule_path(const std::optional<std::string>& project_dir) {
  std::filesystem::path dir;
  if (project_dir) {
    dir = *project_dir;
  } else {
    // The error_code overload reports a failure, such as a deleted working directory, without
    // throwing.
    std::error_code error;
    dir = std::filesystem::current_path(error);
    if (error) dir = ".";
  }
  return dir / ".zeb" / "permissions.json";
}

std::filesystem::path user_rule_path() {
  if (const char* agent_dir = std::getenv("QEL_AGENT_DIR")) {
    return std::filesystem::path(agent_dir) / "permissions.json";
  }
  const char* home = std::getenv("USERPROFILE");
  if (home == nullptr) home = std::getenv("HOME");
  if (home == nullptr) home = ".";
  return std::filesystem::path(home) / ".zeb" / "agent" / "permissions.json";
}

std::filesystem::path rule_file_to_read(const std::filesystem::path& project_path) {
  struct stat info {};
  if (::stat(project_path.c_str(), &info) == 0) return project_path;
  return user_rule_path();
}

}  // namespace qel::permissions
