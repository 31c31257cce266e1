/*
 * Observes processes through /proc, for tests that check what a run leaves behind. The queries
 * read a process's state, parent and group, and search all processes by group or command line.
 * Zombies count as gone throughout, since they only wait to be reaped. Queries with a patience
 * probe again until the condition holds or time runs out; the others look once.
 */
#include "qel/harness/processes.hpp"

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "qel/harness/plugin_fixture.hpp"

namespace qel::harness::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kProbeInterval{10};

// Runs `done` until it answers true or `patience` has passed; the last answer.
template <typename Check>
bool wait_until(std::chrono::milliseconds patience, Check done) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Checked before the deadline, so a patience of zero still probes once, and the last sleep is
    // followed by one more probe.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kProbeInterval);
  }
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Only names made of digits are processes; entries such as "self" or "meminfo" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may itself hold ") ": the fields
  // start after the last one.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessStat stat;
  long parent = 0;
  long group = 0;
  // For "42 (a) b) S 1 42" the scan starts after the second parenthesis and reads state S, parent
  // 1, group 42.
  if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &stat.state, &parent, &group) != 3)
    return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  return stat;
}

bool process_live(pid_t pid) {
  const auto stat = process_stat(pid);
  // A process without a readable stat counts as not live, just like a zombie.
  return stat && stat->state != 'Z';
}

bool gone_or_zombie(pid_t pid, std::chrono::milliseconds patience) {
  return wait_until(patience, [pid] { return !process_live(pid); });
}

std::vector<pid_t> live_group_members(pid_t group, std::chrono::milliseconds patience) {
  std::vector<pid_t> members;
  wait_until(patience, [&] {
    // Each probe starts afresh, so on a timeout the result holds the last probe's members, not
    // those that ended earlier.
    members.clear();
    for (pid_t pid : all_pids()) {
      const auto stat = process_stat(pid);
      if (stat && stat->group == group && stat->state != 'Z') members.push_back(pid);
    }
    return members.empty();
  });
  return members;
}

std::vector<pid_t> processes_mentioning(const std::string& marker) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (pid_t pid : all_pids()) {
    // The caller's own command line may hold the marker too.
    if (pid == self) continue;
    const std::string command_line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (command_line.find(marker) == std::string::npos) continue;
    if (process_live(pid)) found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::istringstream in(read_file(file));
  // Reading stops at the first token that is no number: "12 34 x 56" gives 12 and 34.
  pid_t pid = 0;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

}  // namespace qel::harness::testing
