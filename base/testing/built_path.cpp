/*
 * Joins a path to the folder of the running executable, found through Linux's /proc/self/exe link,
 * and keeps each joined text in a static map so that the returned pointer outlives the call.
 */
#include "built_path.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace {

std::filesystem::path own_folder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "cannot find this program's own path: %s\n", error.message().c_str());
    std::abort();
  }
  return self.parent_path();
}

}  // namespace

const char* qel_built_path(const char* relative) {
  static std::mutex mutex;
  // A node-based map: a text once handed out never moves.
  static std::map<std::string, std::string> paths;
  // Held until return, so two threads' first calls cannot fill one entry together.
  const std::lock_guard<std::mutex> lock(mutex);
  auto [at, added] = paths.try_emplace(relative);
  if (added) {
    static const std::filesystem::path folder = own_folder();
    at->second = (folder / relative).lexically_normal().string();
  }
  return at->second.c_str();
}
