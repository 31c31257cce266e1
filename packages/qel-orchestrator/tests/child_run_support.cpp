/*
 * Marks the environment with an entry that started processes inherit, then scans /proc at
 * tear-down for live processes still carrying it. This finds descendants that left their parent's
 * process group or session too.
 */
#include "child_run_support.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "qel/harness/processes.hpp"

namespace qel::orchestrator::testing {
namespace {

constexpr const char* kMarkerName = "QEL_ORCHESTRATOR_TEST_TREE";

}  // namespace

std::vector<long> processes_with_environment(const std::string& entry) {
  std::vector<long> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const long self = ::getpid();
  while (dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    // Entries of /proc that are not wholly numeric are not processes.
    const long pid = std::strtol(item->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string text =
        harness::testing::read_file("/proc/" + std::to_string(pid) + "/environ");
    // Entries in environ are NUL-separated. Framing both sides with NULs forces a whole-entry
    // match, so NAME=12 does not match NAME=123 or XNAME=12.
    const std::string wanted = std::string(1, '\0') + entry + '\0';
    if ((std::string(1, '\0') + text).find(wanted) == std::string::npos) continue;
    if (harness::testing::process_live(static_cast<pid_t>(pid))) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

void OrchestratorChildTest::SetUp() {
  OrchestratorTest::SetUp();
  // Every process of every tree a test starts inherits this entry.
  marker_value_ = std::to_string(::getpid());
  marker_ = std::make_unique<harness::testing::ScopedEnv>(kMarkerName, marker_value_);
}

std::vector<long> OrchestratorChildTest::tree_processes() const {
  std::string entry = kMarkerName;
  entry.append("=").append(marker_value_);
  return processes_with_environment(entry);
}

void OrchestratorChildTest::TearDown() {
  // A killed process may take a moment to vanish, hence the grace period.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<long> left = tree_processes();
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = tree_processes();
  }
  // The message is evaluated only on failure, when left has a first element.
  EXPECT_TRUE(left.empty()) << "a process of a child run's tree outlived it, e.g. " << left[0];
  marker_.reset();
  OrchestratorTest::TearDown();
}

}  // namespace qel::orchestrator::testing
