#include "qel/harness/processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "qel/harness/plugin_fixture.hpp"

namespace qel::harness::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kProbeInterval{10};
constexpr std::chrono::milliseconds kExecPatience{500};
constexpr pid_t kKernelThreadParent = 2;

// Runs `done` until it answers true or `patience` has passed; the last answer.
template <typename Check>
bool wait_until(std::chrono::milliseconds patience, Check done) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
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
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// The command line of `pid`, whose stat is `stat`. A process just started
// may show an empty one for a moment: its starter goes on as soon as exec has
// replaced the memory, before the new arguments are laid out in it. Such a
// read is tried again while the process lives; kernel threads, whose command
// line is always empty, are not waited for.
std::string command_line(pid_t pid, const ProcessStat& stat) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  std::string text = read_file(path);
  if (!text.empty() || pid == kKernelThreadParent || stat.parent == kKernelThreadParent) {
    return text;
  }
  wait_until(kExecPatience, [&] {
    text = read_file(path);
    return !text.empty() || !process_live(pid);
  });
  return text;
}

// The live members of any of `groups` at this moment.
std::vector<pid_t> members_now(const std::set<pid_t>& groups) {
  std::vector<pid_t> members;
  for (pid_t pid : all_pids()) {
    const auto stat = process_stat(pid);
    if (stat && stat->state != 'Z' && groups.contains(stat->group)) members.push_back(pid);
  }
  return members;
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
  if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &stat.state, &parent, &group) != 3)
    return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  return stat;
}

bool process_live(pid_t pid) {
  const auto stat = process_stat(pid);
  return stat && stat->state != 'Z';
}

bool gone_or_zombie(pid_t pid, std::chrono::milliseconds patience) {
  return wait_until(patience, [pid] { return !process_live(pid); });
}

std::vector<pid_t> live_group_members(pid_t group, std::chrono::milliseconds patience) {
  std::vector<pid_t> members;
  wait_until(patience, [&] {
    members = members_now({group});
    return members.empty();
  });
  return members;
}

std::vector<pid_t> processes_mentioning(const std::string& marker) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (pid_t pid : all_pids()) {
    if (pid == self) continue;
    const auto stat = process_stat(pid);
    if (!stat || stat->state == 'Z') continue;
    if (command_line(pid, *stat).find(marker) == std::string::npos) continue;
    if (process_live(pid)) found.push_back(pid);
  }
  return found;
}

std::vector<Sighting> descendants_mentioning(pid_t ancestor, const std::string& marker) {
  // One look at every parent first, so that each chain is walked in the
  // same picture of the process tree.
  std::map<pid_t, ProcessStat> live;
  for (pid_t pid : all_pids()) {
    const auto stat = process_stat(pid);
    if (stat && stat->state != 'Z') live.emplace(pid, *stat);
  }
  const auto descends = [&](pid_t pid) {
    // Bounded by the number of processes: a pid reused while the picture
    // was taken could otherwise close a loop.
    for (size_t step = 0; step <= live.size(); ++step) {
      const auto found = live.find(pid);
      if (found == live.end()) return false;
      pid = found->second.parent;
      if (pid == ancestor) return true;
    }
    return false;
  };
  std::vector<Sighting> found;
  for (const auto& [pid, stat] : live) {
    if (pid == ancestor || !descends(pid)) continue;
    if (command_line(pid, stat).find(marker) == std::string::npos) continue;
    if (process_live(pid)) found.push_back({pid, stat.group});
  }
  return found;
}

std::vector<pid_t> left_running(const std::vector<Sighting>& seen,
                                std::chrono::milliseconds patience) {
  std::set<pid_t> groups;
  for (const Sighting& one : seen) groups.insert(one.group);
  std::vector<pid_t> live;
  wait_until(patience, [&] {
    live = members_now(groups);
    for (const Sighting& one : seen) {
      if (process_live(one.pid)) live.push_back(one.pid);
    }
    std::sort(live.begin(), live.end());
    live.erase(std::unique(live.begin(), live.end()), live.end());
    return live.empty();
  });
  return live;
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::istringstream in(read_file(file));
  pid_t pid = 0;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

std::vector<pid_t> read_escapees(const fs::path& dir) {
  std::vector<pid_t> pids;
  for (const char* name : {"plain.pid", "setsid.pid", "double.pid"}) {
    const std::vector<pid_t> one = read_pids(dir / name);
    pids.push_back(one.empty() ? 0 : one.front());
  }
  return pids;
}

bool all_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds patience) {
  return wait_until(patience, [&] {
    return std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return process_live(pid); });
  });
}

}  // namespace qel::harness::testing
